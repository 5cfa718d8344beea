/*
 * Decides which requested permissions an owner lacks and words the refusal. UncoveredRules splits
 * each requested rule into atoms, tests every atom against the owner's rules one by one, and turns
 * the uncovered ones back into small rules. EscalationMessage takes such rules and joins those
 * that differ in their verbs, so that the text stays short. Rules are read through StringsAt
 * throughout, which treats a missing or mistyped field as an empty list.
 */
#include "devcluster/rbac_cover.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "devcluster/api_error.h"
#include "platform/json/json.h"

namespace devcluster {
namespace {

using Json = platform::json::Json;
using Strings = std::vector<std::string>;

// Entries that are not strings are dropped, so callers need no type checks of their own.
Strings StringsAt(const Json& rule, const char* field) {
  Strings out;
  if (!rule.is_object()) return out;
  auto it = rule.find(field);
  if (it == rule.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool Has(const Strings& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A requested "*" is matched only by a "*" in the list; naming each verb or group separately does
// not cover it.
bool HasOrStar(const Strings& list, const std::string& s) { return Has(list, "*") || Has(list, s); }

bool ResourceCovered(const Strings& owner, const std::string& resource) {
  if (Has(owner, "*") || Has(owner, resource)) return true;
  auto slash = resource.find('/');
  return slash != std::string::npos && Has(owner, "*" + resource.substr(slash));
}

bool URLCovered(const Strings& owner, const std::string& url) {
  for (const auto& o : owner) {
    if (o == url) return true;
    if (!o.empty() && o.back() == '*' && url.rfind(o.substr(0, o.size() - 1), 0) == 0) return true;
  }
  return false;
}

// One broken-down rule: a single verb on a single group/resource (with at
// most one name) or on a single non-resource URL.
struct Atom {
  std::string verb;
  bool non_resource = false;
  std::string group, resource, name, url;
};

// One owner rule has to match the atom in all its parts. Holding "get" on secrets in one rule and
// "list" on pods in another does not add up to "list" on secrets.
bool Covers(const Json& owner, const Atom& a) {
  if (!HasOrStar(StringsAt(owner, "verbs"), a.verb)) return false;
  if (a.non_resource) return URLCovered(StringsAt(owner, "nonResourceURLs"), a.url);
  if (!HasOrStar(StringsAt(owner, "apiGroups"), a.group)) return false;
  if (!ResourceCovered(StringsAt(owner, "resources"), a.resource)) return false;
  Strings names = StringsAt(owner, "resourceNames");
  // A rule without resourceNames applies to every name. One that has names cannot cover an atom
  // without a name, since that atom asks for all objects.
  return names.empty() || (!a.name.empty() && Has(names, a.name));
}

Json ToRule(const Atom& a) {
  Json r = Json::object();
  if (a.non_resource) {
    r["nonResourceURLs"] = Json::array({a.url});
  } else {
    r["apiGroups"] = Json::array({a.group});
    r["resources"] = Json::array({a.resource});
    if (!a.name.empty()) r["resourceNames"] = Json::array({a.name});
  }
  r["verbs"] = Json::array({a.verb});
  return r;
}

// Builds the cross product of the rule's lists: one group, two resources and three verbs give six
// atoms. An empty list contributes nothing, so a rule without verbs yields no atoms and counts as
// covered.
std::vector<Atom> Breakdown(const Json& rule) {
  std::vector<Atom> out;
  Strings verbs = StringsAt(rule, "verbs");
  Strings names = StringsAt(rule, "resourceNames");
  for (const auto& g : StringsAt(rule, "apiGroups")) {
    for (const auto& r : StringsAt(rule, "resources")) {
      if (names.empty()) {
        for (const auto& v : verbs) out.push_back({v, false, g, r, "", ""});
      } else {
        for (const auto& n : names) {
          for (const auto& v : verbs) out.push_back({v, false, g, r, n, ""});
        }
      }
    }
  }
  for (const auto& u : StringsAt(rule, "nonResourceURLs")) {
    for (const auto& v : verbs) out.push_back({v, true, "", "", "", u});
  }
  return out;
}

// Go's %q of a string slice: ["a" "b"].
std::string QuoteList(const Strings& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += GoQuote(list[i]);
  }
  return out + "]";
}

// Empty fields are left out, and the fixed order of the add calls makes equal rules give equal
// text, which the sorted set in EscalationMessage relies on to drop duplicates.
std::string CompactString(const Json& rule) {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const char* field) {
    Strings v = StringsAt(rule, field);
    if (!v.empty()) parts.push_back(std::string(label) + ":" + QuoteList(v));
  };
  add("APIGroups", "apiGroups");
  add("Resources", "resources");
  add("NonResourceURLs", "nonResourceURLs");
  add("ResourceNames", "resourceNames");
  add("Verbs", "verbs");
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  return out + "}";
}

}  // namespace

std::vector<Json> UncoveredRules(const std::vector<Json>& owner, const Json& requested) {
  std::vector<Json> missing;
  if (!requested.is_array()) return missing;
  for (const auto& rule : requested) {
    for (const Atom& a : Breakdown(rule)) {
      bool covered =
          std::any_of(owner.begin(), owner.end(), [&](const Json& o) { return Covers(o, a); });
      if (!covered) missing.push_back(ToRule(a));
    }
  }
  return missing;
}

std::string EscalationMessage(const std::string& user, const Strings& groups,
                              const std::vector<Json>& rules) {
  // Rules on one group and resource (with at most one name) merge their verbs.
  using Key = std::tuple<std::string, std::string, bool, std::string>;
  std::map<Key, Json> merged;
  std::set<std::string> lines;
  for (const auto& r : rules) {
    Strings api_groups = StringsAt(r, "apiGroups"), resources = StringsAt(r, "resources");
    Strings names = StringsAt(r, "resourceNames");
    // Merging is keyed on a single group and resource, so rules with several of either, several
    // names or any URL are printed as they are.
    bool simple = api_groups.size() == 1 && resources.size() == 1 && names.size() <= 1 &&
                  StringsAt(r, "nonResourceURLs").empty();
    if (!simple) {
      lines.insert(CompactString(r));
      continue;
    }
    // The bool keeps a rule without names apart from one whose single name is the empty string.
    Key key{api_groups[0], resources[0], !names.empty(), names.empty() ? "" : names[0]};
    // The first rule for a key is copied whole and later ones add their verbs in order of arrival:
    // "get" and then "list" on pods become one line with Verbs:["get" "list"].
    auto [it, fresh] = merged.try_emplace(key, r);
    if (!fresh) {
      for (const auto& v : StringsAt(r, "verbs")) it->second["verbs"].push_back(v);
    }
  }
  for (const auto& [key, r] : merged) lines.insert(CompactString(r));
  std::string out = "user " + GoQuote(user) + " (groups=" + QuoteList(groups) +
                    ") is attempting to grant RBAC permissions not currently held:";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

}  // namespace devcluster
