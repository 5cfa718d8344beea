// Who a request is (bearer token, client certificate, impersonation) and
// what it may do (RBAC over the stored Roles, ClusterRoles and bindings),
// with the API server's Forbidden texts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devcluster/cluster.h"
#include "platform/http/server/server.h"

namespace devcluster {

struct UserInfo {
  std::string name;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

struct Attributes {
  std::string verb;
  bool resource_request = false;
  std::string group, resource, subresource, ns, name;
  std::string path;  // non-resource requests
};

class Authorizer {
 public:
  explicit Authorizer(Cluster& cluster) : cluster_(cluster) {}
  bool Allowed(const UserInfo& user, const Attributes& a) const;
  // The same for a caller that already holds the store lock.
  bool AllowedLocked(const UserInfo& user, const Attributes& a) const;
  // The 403 for a denied request, in the server's words.
  Error Deny(const UserInfo& user, const Attributes& a,
             const std::string& qualified_resource) const;
  // Refuses a Role, ClusterRole or binding write (`next`, replacing `live`
  // when set) that would let `user` grant permissions it does not hold itself,
  // unless it may escalate or bind. Caller holds the store lock.
  Error CheckNoEscalation(const UserInfo& user, const ResourceInfo& info, const Json* live,
                          const Json& next) const;
  // The status of a SelfSubjectRulesReview: every rule `user` holds in `ns`.
  Json RulesReviewStatus(const UserInfo& user, const std::string& ns) const;

 private:
  // Calls `visit` with every rule that applies to `user` in namespace `ns`
  // ("" for cluster-wide rules only) until it returns true.
  bool VisitRules(const UserInfo& user, const std::string& ns,
                  const std::function<bool(const Json& rule)>& visit) const;
  Json RulesOfRef(const Json& role_ref, const std::string& binding_ns) const;
  bool SubjectMatches(const Json& subject, const UserInfo& user,
                      const std::string& binding_ns) const;
  Cluster& cluster_;
};

struct AuthConfig {
  std::string admin_token;
  std::string admin_user = "kubernetes-admin";
  // Plain-HTTP mode: requests without credentials act as the admin.
  bool anonymous_is_admin = false;
};

// Identifies the caller. Errors: 401 Unauthorized.
Result<UserInfo> Authenticate(const platform::http::server::Request& req, const AuthConfig& config,
                              Cluster& cluster);
UserInfo AdminUser(const AuthConfig& config);

// Applies Impersonate-* headers: checks the caller may impersonate each item
// and returns the identity the request then acts as.
Result<UserInfo> Impersonate(const platform::http::server::Request& req, const UserInfo& caller,
                             const Authorizer& authz);

}  // namespace devcluster
