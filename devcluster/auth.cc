/*
 * Turns a request into an identity and decides by RBAC what that identity may do. Authenticate
 * picks the identity from the bearer token, then the client certificate, then the anonymous
 * fallback; Impersonate can replace it after asking the Authorizer about each requested item.
 * Access checks, the escalation check and the rules review all draw on VisitRules, which walks the
 * built-in rules, the cluster role bindings and then one namespace's role bindings in the store.
 * That walk needs the store lock: Allowed and RulesReviewStatus take it themselves, while
 * AllowedLocked and CheckNoEscalation expect it to be held.
 */
#include "devcluster/auth.h"

#include <algorithm>

#include "devcluster/api_error.h"
#include "devcluster/rbac_cover.h"
#include "platform/core/strings.h"

namespace devcluster {
namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Matches one list of a rule against one value, with "*" matching everything. A missing or
// malformed list matches nothing, so a broken rule grants less, not more.
bool JsonListMatches(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& x : list) {
    if (!x.is_string()) continue;
    const std::string& s = x.get_ref<const std::string&>();
    if (s == "*" || s == value) return true;
  }
  return false;
}

// Leaves the groups alone when either marker is present, so a repeated call adds no duplicate and
// an identity already marked unauthenticated is not promoted.
void AddAuthenticated(UserInfo& u) {
  if (!Contains(u.groups, "system:authenticated") &&
      !Contains(u.groups, "system:unauthenticated")) {
    u.groups.push_back("system:authenticated");
  }
}

// Parses system:serviceaccount:<ns>:<name>.
bool ServiceAccountOf(const std::string& user, std::string* ns, std::string* name) {
  static const std::string prefix = "system:serviceaccount:";
  if (user.rfind(prefix, 0) != 0) return false;
  std::string rest = user.substr(prefix.size());
  // "system:serviceaccount:dev:builder" splits into "dev" and "builder". An empty part or a
  // further colon gives false, with the outputs possibly already written, so they count only when
  // the result is true.
  auto colon = rest.find(':');
  if (colon == std::string::npos) return false;
  *ns = rest.substr(0, colon);
  *name = rest.substr(colon + 1);
  return !ns->empty() && !name->empty() && name->find(':') == std::string::npos;
}

// Escapes only the three markup characters; quotes stay as they are, so names quoted by GoQuote
// remain readable in the message.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// Membership of system:masters is what lets this user pass the authorizer; the configured name has
// no part in it.
UserInfo AdminUser(const AuthConfig& config) {
  return UserInfo{config.admin_user, "", {"system:masters", "system:authenticated"}, {}};
}

Result<UserInfo> Authenticate(const platform::http::server::Request& req, const AuthConfig& config,
                              Cluster& cluster) {
  std::string_view auth = req.Header("Authorization");
  auto unauthorized = [] { return MakeError(401, "Unauthorized", "Unauthorized"); };
  // Once an Authorization header is present it alone decides: a wrong scheme or unknown token ends
  // in 401 and never falls back to the certificate or to anonymous access.
  if (!auth.empty()) {
    // "bearer " is 7 characters, compared without regard to case; the token after it keeps its
    // case.
    if (auth.size() < 7 || platform::core::ToLower(auth.substr(0, 7)) != "bearer ")
      return unauthorized();
    std::string token(platform::core::TrimSpace(auth.substr(7)));
    // Without the emptiness test, a bare "Bearer " header would equal an unset admin token and
    // become the admin.
    if (!config.admin_token.empty() && token == config.admin_token) return AdminUser(config);
    if (auto sa = cluster.LookupToken(token)) {
      UserInfo u;
      // This name and these groups are what SubjectMatches compares for ServiceAccount and Group
      // subjects, so the format must stay the same in both places.
      u.name = "system:serviceaccount:" + sa->ns + ":" + sa->name;
      u.uid = sa->uid;
      u.groups = {"system:serviceaccounts", "system:serviceaccounts:" + sa->ns,
                  "system:authenticated"};
      return u;
    }
    return unauthorized();
  }
  // The certificate's organizations become the groups unchanged, so one issued with the
  // organization system:masters passes every access check.
  if (req.peer) {
    UserInfo u;
    u.name = req.peer->common_name;
    u.groups = req.peer->organizations;
    AddAuthenticated(u);
    return u;
  }
  // Reached only with neither an Authorization header nor a peer certificate.
  if (config.anonymous_is_admin) return AdminUser(config);
  return UserInfo{"system:anonymous", "", {"system:unauthenticated"}, {}};
}

namespace {

// Decides whether a single rule grants the request. Verb, group, resource and name must all match
// within the same rule; parts of different rules are never combined.
bool RuleAllows(const Json& rule, const Attributes& a) {
  if (!rule.is_object()) return false;
  if (!JsonListMatches(rule.value("verbs", Json::array()), a.verb)) return false;
  if (!a.resource_request)
    return JsonListMatches(rule.value("nonResourceURLs", Json::array()), a.path) || [&] {
      for (const auto& u : rule.value("nonResourceURLs", Json::array())) {
        std::string p = u.is_string() ? u.get<std::string>() : "";
        if (!p.empty() && p.back() == '*' && a.path.rfind(p.substr(0, p.size() - 1), 0) == 0)
          return true;
      }
      return false;
    }();
  if (!JsonListMatches(rule.value("apiGroups", Json::array()), a.group)) return false;
  std::string res = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  bool resource_ok = false;
  for (const auto& r : rule.value("resources", Json::array())) {
    if (!r.is_string()) continue;
    std::string s = r.get<std::string>();
    if (s == "*" || s == res || (!a.subresource.empty() && s == "*/" + a.subresource) ||
        (a.subresource.empty() && s == a.resource)) {
      resource_ok = true;
      break;
    }
  }
  if (!resource_ok) return false;
  const Json names = rule.value("resourceNames", Json::array());
  // An absent or empty resourceNames means no restriction. With names listed, a request without a
  // name, such as a list over the whole collection, is refused because there is nothing to
  // compare.
  if (names.is_array() && !names.empty()) {
    if (a.name.empty()) return false;
    return JsonListMatches(names, a.name);
  }
  return true;
}

// What the default health, discovery and self-review roles grant: health and
// version to everyone, discovery and self reviews to authenticated users.
const std::vector<Json>& DefaultRules(const UserInfo& user) {
  static const std::vector<Json> everyone = {{{"nonResourceURLs",
                                               {"/healthz", "/healthz/*", "/livez", "/livez/*",
                                                "/readyz", "/readyz/*", "/version", "/version/*"}},
                                              {"verbs", {"get", "head"}}}};
  // Starts from a copy of the rules for everyone, so callers need to visit only one of the two
  // lists.
  static const std::vector<Json> authenticated = [] {
    std::vector<Json> rules = everyone;
    rules.push_back(
        {{"nonResourceURLs", {"/api", "/api/*", "/apis", "/apis/*", "/openapi", "/openapi/*"}},
         {"verbs", {"get", "head"}}});
    rules.push_back({{"apiGroups", {"authorization.k8s.io"}},
                     {"resources", {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}},
                     {"verbs", {"create"}}});
    rules.push_back({{"apiGroups", {"authentication.k8s.io"}},
                     {"resources", {"selfsubjectreviews"}},
                     {"verbs", {"create"}}});
    return rules;
  }();
  // Both lists are function statics, so the returned reference stays valid after the call.
  return Contains(user.groups, "system:authenticated") ? authenticated : everyone;
}

bool IsRBAC(const ResourceInfo& info, const char* resource) {
  return info.group == "rbac.authorization.k8s.io" && info.resource == resource;
}

// Treats a null pointer, a non-object and a missing field alike, as JSON null. CheckNoEscalation
// relies on this to compare fields that may be absent on either side.
Json FieldOr(const Json* obj, const char* field) {
  if (obj == nullptr || !obj->is_object()) return Json();
  auto it = obj->find(field);
  return it == obj->end() ? Json() : *it;
}

}  // namespace

// A User or Group subject matches by plain name. A ServiceAccount subject is first expanded to its
// full user name, so an impersonated service account matches just like one that sent its token.
bool Authorizer::SubjectMatches(const Json& s, const UserInfo& user,
                                const std::string& binding_ns) const {
  if (!s.is_object()) return false;
  std::string kind = JsonString(s, "kind");
  std::string name = JsonString(s, "name");
  if (kind == "User") return name == user.name;
  if (kind == "Group") return Contains(user.groups, name);
  if (kind == "ServiceAccount") {
    // A ServiceAccount subject that omits its namespace is taken to live in the binding's own.
    std::string ns = s.contains("namespace") ? JsonString(s, "namespace") : binding_ns;
    return user.name == "system:serviceaccount:" + ns + ":" + name;
  }
  return false;
}

// Resolves a roleRef at the time of the check, so edits to a role take effect on the next request.
// A dangling reference or unknown kind gives an empty list and thus grants nothing. The store lock
// must be held, since the role is reached through a pointer into the collection.
Json Authorizer::RulesOfRef(const Json& role_ref, const std::string& binding_ns) const {
  if (!role_ref.is_object()) return Json::array();
  std::string kind = JsonString(role_ref, "kind");
  std::string name = JsonString(role_ref, "name");
  auto& store = cluster_.store();
  const ObjectPtr* role = nullptr;
  if (kind == "ClusterRole") {
    auto& c = store.Get("rbac.authorization.k8s.io/clusterroles");
    auto it = c.objects.find(name);
    if (it != c.objects.end()) role = &it->second;
  } else if (kind == "Role") {
    auto& c = store.Get("rbac.authorization.k8s.io/roles");
    auto it = c.objects.find(ObjectKey(binding_ns, name));
    if (it != c.objects.end()) role = &it->second;
  }
  if (role == nullptr) return Json::array();
  Json role_json = (*role)->ToJson();
  Json rules = FieldOr(&role_json, "rules");
  return rules.is_array() ? rules : Json::array();
}

// Returns true as soon as `visit` does, which ends the walk. A visitor that wants to collect rules
// must return false each time. The same rule may be visited more than once when several bindings
// lead to it.
bool Authorizer::VisitRules(const UserInfo& user, const std::string& ns,
                            const std::function<bool(const Json& rule)>& visit) const {
  for (const auto& rule : DefaultRules(user)) {
    if (visit(rule)) return true;
  }
  auto visit_bindings = [&](const Collection& c, const std::string& prefix) {
    // Keys are sorted, so one namespace's bindings form a run that starts at lower_bound and ends
    // at the first key without the prefix. The trailing slash in "dev/" keeps out keys such as
    // "dev-2/x".
    for (auto it = prefix.empty() ? c.objects.begin() : c.objects.lower_bound(prefix);
         it != c.objects.end(); ++it) {
      if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
      const Json b = it->second->ToJson();
      std::string bns = MetaString(b, "namespace");
      Json subjects = FieldOr(&b, "subjects");
      if (!subjects.is_array()) continue;
      bool subject = std::any_of(subjects.begin(), subjects.end(),
                                 [&](const Json& s) { return SubjectMatches(s, user, bns); });
      if (!subject) continue;
      for (const auto& rule : RulesOfRef(FieldOr(&b, "roleRef"), bns)) {
        if (visit(rule)) return true;
      }
    }
    return false;
  };
  auto& store = cluster_.store();
  if (visit_bindings(store.Get("rbac.authorization.k8s.io/clusterrolebindings"), "")) return true;
  // Without a namespace the role bindings are skipped altogether; an empty prefix would otherwise
  // visit those of every namespace.
  return !ns.empty() &&
         visit_bindings(store.Get("rbac.authorization.k8s.io/rolebindings"), ns + "/");
}

bool Authorizer::Allowed(const UserInfo& user, const Attributes& a) const {
  // Tested before the lock is taken, as it needs nothing from the store. It also keeps
  // administrators working whatever roles and bindings are stored.
  if (Contains(user.groups, "system:masters")) return true;
  std::lock_guard lock(cluster_.store().mu());
  return AllowedLocked(user, a);
}

bool Authorizer::AllowedLocked(const UserInfo& user, const Attributes& a) const {
  if (Contains(user.groups, "system:masters")) return true;
  // Non-resource paths belong to no namespace, so only the default rules and cluster role bindings
  // can grant them.
  return VisitRules(user, a.resource_request ? a.ns : "",
                    [&](const Json& rule) { return RuleAllows(rule, a); });
}

// Compares what the write would grant with what the user holds. An empty Error means the write may
// go ahead. The order matters: unchanged grants pass first, then holders of "escalate" or "bind",
// and only then are the rules compared.
Error Authorizer::CheckNoEscalation(const UserInfo& user, const ResourceInfo& info,
                                    const Json* live, const Json& next) const {
  if (Contains(user.groups, "system:masters")) return {};
  bool role = IsRBAC(info, "roles") || IsRBAC(info, "clusterroles");
  bool binding = IsRBAC(info, "rolebindings") || IsRBAC(info, "clusterrolebindings");
  if (!role && !binding) return {};
  std::string name = MetaString(next, "name");
  // Stays empty for cluster-scoped objects, which later limits the held rules to cluster-wide
  // ones.
  std::string ns = info.namespaced ? MetaString(next, "namespace") : "";
  auto forbidden = [&](const std::string& why) {
    return Forbidden(info.QualifiedResource() + " " + GoQuote(name) + " is forbidden: " + why,
                     Details(name, info.group, info.resource));
  };
  auto rbac_attributes = [&](const std::string& verb, const std::string& resource,
                             const std::string& object) {
    Attributes a;
    a.verb = verb;
    a.resource_request = true;
    a.group = "rbac.authorization.k8s.io";
    a.resource = resource;
    a.ns = ns;
    a.name = object;
    return a;
  };
  Json granted;
  if (role) {
    // Changes that grant nothing new (labels, owners, finalizers) pass.
    if (live != nullptr && FieldOr(live, "rules") == FieldOr(&next, "rules") &&
        FieldOr(live, "aggregationRule") == FieldOr(&next, "aggregationRule")) {
      return {};
    }
    if (AllowedLocked(user, rbac_attributes("escalate", info.resource, name))) return {};
    granted = FieldOr(&next, "rules");
  } else {
    Json role_ref = FieldOr(&next, "roleRef");
    // A binding's grant consists of its role and its subjects, so a change to either is checked
    // again. On create `live` is null and the check always runs.
    if (live != nullptr && FieldOr(live, "roleRef") == role_ref &&
        FieldOr(live, "subjects") == FieldOr(&next, "subjects")) {
      return {};
    }
    std::string kind = role_ref.is_object() ? JsonString(role_ref, "kind") : "";
    std::string ref_name = role_ref.is_object() ? JsonString(role_ref, "name") : "";
    std::string ref_resource = kind == "Role" ? "roles" : "clusterroles";
    // Asked before the role is looked up, so a user with "bind" may refer to a role that does not
    // exist yet.
    if (AllowedLocked(user, rbac_attributes("bind", ref_resource, ref_name))) return {};
    const char* storage = kind == "Role" ? "rbac.authorization.k8s.io/roles"
                                         : "rbac.authorization.k8s.io/clusterroles";
    auto& c = cluster_.store().Get(storage);
    // A missing role must be refused here: RulesOfRef would return no rules for it, the comparison
    // would find nothing to object to, and the role could be filled in later.
    if (c.objects.find(ObjectKey(kind == "Role" ? ns : "", ref_name)) == c.objects.end()) {
      return forbidden(ref_resource + ".rbac.authorization.k8s.io " + GoQuote(ref_name) +
                       " not found");
    }
    granted = RulesOfRef(role_ref, ns);
  }
  std::vector<Json> held;
  // Gathers what the user holds where the object lives. Rules held through a RoleBinding in "dev"
  // count toward a Role or RoleBinding in "dev", but not toward a ClusterRoleBinding, for which
  // `ns` is empty.
  VisitRules(user, ns, [&](const Json& rule) {
    held.push_back(rule);
    return false;
  });
  if (role && IsRBAC(info, "clusterroles") && !FieldOr(&next, "aggregationRule").is_null()) {
    // Aggregation can gather any rule, so only a subject holding every
    // permission may set it up.
    Json everything = Json::array({{{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}},
                                   {{"nonResourceURLs", {"*"}}, {"verbs", {"*"}}}});
    if (!UncoveredRules(held, everything).empty())
      return forbidden("must have cluster-admin privileges to use the aggregationRule");
  }
  std::vector<Json> missing = UncoveredRules(held, granted);
  if (missing.empty()) return {};
  return forbidden(EscalationMessage(user.name, user.groups, missing));
}

// Reports only what VisitRules finds. The system:masters shortcut of Allowed therefore shows up
// here only through a binding that names the group, like the cluster-admin one in the bootstrap
// policy.
Json Authorizer::RulesReviewStatus(const UserInfo& user, const std::string& ns) const {
  Json resource_rules = Json::array(), non_resource_rules = Json::array();
  std::lock_guard lock(cluster_.store().mu());
  VisitRules(user, ns, [&](const Json& rule) {
    auto list = [&](const char* key) {
      Json v = FieldOr(&rule, key);
      return v.is_array() ? v : Json::array();
    };
    // A rule that has both resources and nonResourceURLs is reported in both lists. Verbs are
    // written even when empty, the other resource fields only when they hold something.
    if (!list("resources").empty()) {
      Json r = {{"verbs", list("verbs")}};
      for (const char* key : {"apiGroups", "resources", "resourceNames"}) {
        if (!list(key).empty()) r[key] = list(key);
      }
      resource_rules.push_back(std::move(r));
    }
    if (!list("nonResourceURLs").empty()) {
      non_resource_rules.push_back(
          {{"verbs", list("verbs")}, {"nonResourceURLs", list("nonResourceURLs")}});
    }
    return false;
  });
  return {{"resourceRules", resource_rules},
          {"nonResourceRules", non_resource_rules},
          {"incomplete", false}};
}

// Only words the refusal; the caller has already made the decision. Listing pods in "dev" as jane
// reads: pods is forbidden: User "jane" cannot list resource "pods" in API group "" in the
// namespace "dev".
Error Authorizer::Deny(const UserInfo& user, const Attributes& a, const std::string& qres) const {
  if (!a.resource_request) {
    return Forbidden(HtmlEscape("forbidden: User " + GoQuote(user.name) + " cannot " + a.verb +
                                " path " + GoQuote(a.path)),
                     Json::object());
  }
  std::string res = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  std::string why = "User " + GoQuote(user.name) + " cannot " + a.verb + " resource " +
                    GoQuote(res) + " in API group " + GoQuote(a.group) +
                    (a.ns.empty() ? " at the cluster scope" : " in the namespace " + GoQuote(a.ns));
  std::string msg = a.name.empty() ? qres + " is forbidden: " + why
                                   : qres + " " + GoQuote(a.name) + " is forbidden: " + why;
  return Forbidden(HtmlEscape(msg), Details(a.name, a.group, a.resource));
}

// Every permission is checked against `caller`, never against the identity being built, so
// impersonated groups cannot help to authorize further items. The first refusal ends the call and
// no partial identity is returned.
Result<UserInfo> Impersonate(const platform::http::server::Request& req, const UserInfo& caller,
                             const Authorizer& authz) {
  std::string user(req.Header("Impersonate-User"));
  std::vector<std::string> groups = req.HeaderValues("Impersonate-Group");
  std::string uid(req.Header("Impersonate-Uid"));
  std::map<std::string, std::vector<std::string>> extra;
  for (const auto& [k, v] : req.headers) {
    std::string lk = platform::core::ToLower(k);
    if (lk.rfind("impersonate-extra-", 0) == 0) {
      // The prefix is 18 characters long. Header names are lowercased before decoding, so
      // "Impersonate-Extra-Example.com%2Fteam" yields the key "example.com/team"; repeated headers
      // add values under one key.
      extra[platform::http::server::PercentDecode(lk.substr(18))].push_back(v);
    }
  }
  if (user.empty()) {
    // Without any impersonation header the caller goes on as itself. Groups, uid or extras without
    // a user are an error, and its text lists just the groups, so a lone uid shows "[]".
    if (groups.empty() && uid.empty() && extra.empty()) return caller;
    std::vector<std::string> refs;
    for (const auto& g : groups) refs.push_back("{Group  " + g + "  authentication.k8s.io/v1  }");
    auto s = MakeError(500, "",
                       "Internal Server Error: " + GoQuote(req.target) + ": requested [" +
                           platform::core::Join(refs, " ") + "] without impersonating a user");
    // Find gives const access to the ApiStatus inside the error, hence the cast; the flag makes
    // the body the bare message instead of a Status object.
    const_cast<ApiStatus*>(s.Find<ApiStatus>())->plain_text = true;
    return s;
  }
  UserInfo out;
  std::string sa_ns, sa_name;
  Attributes a;
  a.verb = "impersonate";
  a.resource_request = true;
  // A service account is checked as an object in its namespace, so a RoleBinding there can allow
  // it, as the edit role does. Other names, including malformed service account names, are checked
  // as cluster-wide "users".
  if (ServiceAccountOf(user, &sa_ns, &sa_name)) {
    a.resource = "serviceaccounts";
    a.ns = sa_ns;
    a.name = sa_name;
    if (!authz.Allowed(caller, a)) return authz.Deny(caller, a, "serviceaccounts");
    out.name = user;
    // Explicit group headers replace the service account's usual groups rather than adding to
    // them.
    if (groups.empty()) out.groups = {"system:serviceaccounts", "system:serviceaccounts:" + sa_ns};
  } else {
    a.resource = "users";
    a.name = user;
    if (!authz.Allowed(caller, a)) return authz.Deny(caller, a, "users");
    out.name = user;
  }
  for (const auto& g : groups) {
    Attributes ga;
    ga.verb = "impersonate";
    ga.resource_request = true;
    ga.resource = "groups";
    ga.name = g;
    if (!authz.Allowed(caller, ga)) return authz.Deny(caller, ga, "groups");
    out.groups.push_back(g);
  }
  for (const auto& [k, vs] : extra) {
    for (const auto& v : vs) {
      Attributes ea;
      ea.verb = "impersonate";
      ea.resource_request = true;
      ea.group = "authentication.k8s.io";
      ea.resource = "userextras";
      // The extra key is the subresource and the value the object name: key "scopes" with value
      // "view" needs "impersonate" on userextras/scopes, and resourceNames can limit it to "view".
      ea.subresource = k;
      ea.name = v;
      if (!authz.Allowed(caller, ea))
        return authz.Deny(caller, ea, "userextras.authentication.k8s.io");
    }
  }
  out.extra = extra;
  if (!uid.empty()) {
    Attributes ua;
    ua.verb = "impersonate";
    ua.resource_request = true;
    ua.group = "authentication.k8s.io";
    ua.resource = "uids";
    ua.name = uid;
    if (!authz.Allowed(caller, ua)) return authz.Deny(caller, ua, "uids.authentication.k8s.io");
    out.uid = uid;
  }
  // The anonymous user gets the unauthenticated marker, everyone else the authenticated one,
  // without which the discovery and self-review default rules would not apply.
  if (out.name == "system:anonymous") {
    if (!Contains(out.groups, "system:unauthenticated"))
      out.groups.push_back("system:unauthenticated");
  } else {
    AddAuthenticated(out);
  }
  return out;
}

}  // namespace devcluster
