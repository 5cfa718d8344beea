#include "devcluster/auth.h"

#include <algorithm>

#include "devcluster/api_error.h"
#include "platform/core/strings.h"

namespace devcluster {
namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool JsonListMatches(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& x : list) {
    if (!x.is_string()) continue;
    const std::string& s = x.get_ref<const std::string&>();
    if (s == "*" || s == value) return true;
  }
  return false;
}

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
  auto colon = rest.find(':');
  if (colon == std::string::npos) return false;
  *ns = rest.substr(0, colon);
  *name = rest.substr(colon + 1);
  return !ns->empty() && !name->empty() && name->find(':') == std::string::npos;
}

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

UserInfo AdminUser(const AuthConfig& config) {
  return UserInfo{config.admin_user, "", {"system:masters", "system:authenticated"}, {}};
}

Result<UserInfo> Authenticate(const platform::http::server::Request& req, const AuthConfig& config,
                              const Cluster& cluster) {
  std::string_view auth = req.Header("Authorization");
  auto unauthorized = [] { return MakeError(401, "Unauthorized", "Unauthorized"); };
  if (!auth.empty()) {
    if (auth.size() < 7 || platform::core::ToLower(auth.substr(0, 7)) != "bearer ")
      return unauthorized();
    std::string token(platform::core::TrimSpace(auth.substr(7)));
    if (!config.admin_token.empty() && token == config.admin_token) return AdminUser(config);
    if (auto sa = cluster.LookupToken(token)) {
      UserInfo u;
      u.name = "system:serviceaccount:" + sa->ns + ":" + sa->name;
      u.uid = sa->uid;
      u.groups = {"system:serviceaccounts", "system:serviceaccounts:" + sa->ns,
                  "system:authenticated"};
      return u;
    }
    return unauthorized();
  }
  if (req.peer) {
    UserInfo u;
    u.name = req.peer->common_name;
    u.groups = req.peer->organizations;
    AddAuthenticated(u);
    return u;
  }
  if (config.anonymous_is_admin) return AdminUser(config);
  return UserInfo{"system:anonymous", "", {"system:unauthenticated"}, {}};
}

bool Authorizer::SubjectMatches(const Json& s, const UserInfo& user,
                                const std::string& binding_ns) const {
  std::string kind = s.value("kind", "");
  std::string name = s.value("name", "");
  if (kind == "User") return name == user.name;
  if (kind == "Group") return Contains(user.groups, name);
  if (kind == "ServiceAccount") {
    std::string ns = s.value("namespace", binding_ns);
    return user.name == "system:serviceaccount:" + ns + ":" + name;
  }
  return false;
}

bool Authorizer::RuleAllows(const Json& rule, const Attributes& a) const {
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
  if (names.is_array() && !names.empty()) {
    if (a.name.empty()) return false;
    return JsonListMatches(names, a.name);
  }
  return true;
}

bool Authorizer::Allowed(const UserInfo& user, const Attributes& a) const {
  if (Contains(user.groups, "system:masters")) return true;
  if (!a.resource_request && (a.verb == "get" || a.verb == "head")) {
    // What the default discovery and health roles grant everyone.
    static const std::vector<std::string> public_prefixes = {
        "/api", "/apis", "/version", "/healthz", "/livez", "/readyz", "/openapi"};
    for (const auto& p : public_prefixes) {
      if (a.path == p || a.path.rfind(p + "/", 0) == 0) return true;
    }
  }
  if (a.resource_request && a.verb == "create" &&
      ((a.group == "authorization.k8s.io" && a.resource == "selfsubjectaccessreviews") ||
       (a.group == "authorization.k8s.io" && a.resource == "selfsubjectrulesreviews") ||
       (a.group == "authentication.k8s.io" && a.resource == "selfsubjectreviews")) &&
      Contains(user.groups, "system:authenticated")) {
    return true;
  }
  auto rules_of = [&](const Json& role_ref, const std::string& binding_ns) -> Json {
    std::string kind = role_ref.value("kind", "");
    std::string name = role_ref.value("name", "");
    auto& store = cluster_.store();
    if (kind == "ClusterRole") {
      auto& c = store.Get("rbac.authorization.k8s.io/clusterroles");
      auto it = c.objects.find(name);
      return it == c.objects.end() ? Json::array() : it->second->value("rules", Json::array());
    }
    if (kind == "Role") {
      auto& c = store.Get("rbac.authorization.k8s.io/roles");
      auto it = c.objects.find(ObjectKey(binding_ns, name));
      return it == c.objects.end() ? Json::array() : it->second->value("rules", Json::array());
    }
    return Json::array();
  };
  std::lock_guard lock(cluster_.store().mu());
  auto check_bindings = [&](const Collection& c, const std::string& prefix) {
    for (auto it = prefix.empty() ? c.objects.begin() : c.objects.lower_bound(prefix);
         it != c.objects.end(); ++it) {
      if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
      const Json& b = *it->second;
      std::string bns = MetaString(b, "namespace");
      bool subject = false;
      for (const auto& s : b.value("subjects", Json::array())) {
        if (SubjectMatches(s, user, bns)) {
          subject = true;
          break;
        }
      }
      if (!subject) continue;
      for (const auto& rule : rules_of(b.value("roleRef", Json::object()), bns)) {
        if (RuleAllows(rule, a)) return true;
      }
    }
    return false;
  };
  if (check_bindings(cluster_.store().Get("rbac.authorization.k8s.io/clusterrolebindings"), ""))
    return true;
  if (a.resource_request && !a.ns.empty() &&
      check_bindings(cluster_.store().Get("rbac.authorization.k8s.io/rolebindings"), a.ns + "/")) {
    return true;
  }
  return false;
}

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

Result<UserInfo> Impersonate(const platform::http::server::Request& req, const UserInfo& caller,
                             const Authorizer& authz) {
  std::string user(req.Header("Impersonate-User"));
  std::vector<std::string> groups = req.HeaderValues("Impersonate-Group");
  std::string uid(req.Header("Impersonate-Uid"));
  std::map<std::string, std::vector<std::string>> extra;
  for (const auto& [k, v] : req.headers) {
    std::string lk = platform::core::ToLower(k);
    if (lk.rfind("impersonate-extra-", 0) == 0) {
      extra[platform::http::server::PercentDecode(lk.substr(18))].push_back(v);
    }
  }
  if (user.empty()) {
    if (groups.empty() && uid.empty() && extra.empty()) return caller;
    std::vector<std::string> refs;
    for (const auto& g : groups) refs.push_back("{Group  " + g + "  authentication.k8s.io/v1  }");
    auto s = MakeError(500, "",
                       "Internal Server Error: " + GoQuote(req.target) + ": requested [" +
                           platform::core::Join(refs, " ") + "] without impersonating a user");
    const_cast<ApiStatus*>(s.Find<ApiStatus>())->plain_text = true;
    return s;
  }
  UserInfo out;
  std::string sa_ns, sa_name;
  Attributes a;
  a.verb = "impersonate";
  a.resource_request = true;
  if (ServiceAccountOf(user, &sa_ns, &sa_name)) {
    a.resource = "serviceaccounts";
    a.ns = sa_ns;
    a.name = sa_name;
    if (!authz.Allowed(caller, a)) return authz.Deny(caller, a, "serviceaccounts");
    out.name = user;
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
  if (out.name == "system:anonymous") {
    if (!Contains(out.groups, "system:unauthenticated"))
      out.groups.push_back("system:unauthenticated");
  } else {
    AddAuthenticated(out);
  }
  return out;
}

}  // namespace devcluster
