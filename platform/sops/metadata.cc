/*
 * Translates between the metadata branch of a document and the typed Metadata struct.
 * ParseMetadata first reads the scalar settings, then collects master keys through ParseGroup and
 * ParseKey, either from key lists at the top level or from the nested groups. MetadataBranch
 * builds a branch from the struct, choosing between those two layouts by the number of groups.
 * Scalars pass through Text on the way in, so a setting may arrive as a string, number or boolean.
 * Reading stops at the first error.
 */
#include "platform/sops/metadata.h"

#include <charconv>

#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/sops/value.h"

namespace platform::sops {
namespace {

using core::Error;

// ParseGroup walks this array in its outer loop, so the order here, not the document's, decides
// the order of kinds within a group.
constexpr std::string_view kKeyKinds[] = {"kms",      "gcp_kms", "hckms", "azure_kv",
                                          "hc_vault", "pgp",     "age"};

struct RuleName {
  std::string_view name;
  CryptRule rule;
};
// Used in both directions: the reader looks up a rule by name and the writer a name by rule. A new
// CryptRule needs a row here, or it is neither read nor written.
constexpr RuleName kRules[] = {
    {"unencrypted_suffix", CryptRule::kUnencryptedSuffix},
    {"encrypted_suffix", CryptRule::kEncryptedSuffix},
    {"unencrypted_regex", CryptRule::kUnencryptedRegex},
    {"encrypted_regex", CryptRule::kEncryptedRegex},
    {"unencrypted_comment_regex", CryptRule::kUnencryptedCommentRegex},
    {"encrypted_comment_regex", CryptRule::kEncryptedCommentRegex},
};

// A leaf as text; numbers and booleans too (weak typing).
core::Result<std::string> Text(const Value& v, std::string_view field) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (std::holds_alternative<int64_t>(v.v) || std::holds_alternative<bool>(v.v) ||
      std::holds_alternative<double>(v.v)) {
    auto bytes = LeafBytes(v);
    // Booleans get a fixed lower-case spelling here; the LeafBytes text serves integers and
    // floats.
    if (auto* b = std::get_if<bool>(&v.v)) return std::string(*b ? "true" : "false");
    return bytes;
  }
  // A null counts as empty text, which ParseMetadata treats as unset for the threshold and the
  // rules.
  if (std::holds_alternative<std::nullptr_t>(v.v)) return std::string();
  return Error::Format("sops metadata field {} is not a scalar", field);
}

// Turns one list entry into a MasterKey. The wrapped key goes to `enc` and not to `fields`, so
// Field("enc") does not find it. A nested context is flattened: {Env: prod} becomes the field
// "context.Env" with the value "prod". A nested value anywhere else makes Text fail, and with it
// the whole entry.
core::Result<MasterKey> ParseKey(std::string_view kind, const Value& v) {
  const auto* entry = std::get_if<Branch>(&v.v);
  if (entry == nullptr) return Error::Format("sops metadata: {} entry is not a mapping", kind);
  MasterKey key{std::string(kind), "", {}};
  for (const Item& item : *entry) {
    if (item.IsComment()) continue;
    if (item.key == "context" && std::holds_alternative<Branch>(item.value.v)) {
      for (const Item& c : std::get<Branch>(item.value.v)) {
        if (c.IsComment()) continue;
        auto t = Text(c.value, "context");
        if (!t.ok()) return t.error();
        key.fields.emplace_back("context." + c.key, *t);
      }
      continue;
    }
    auto t = Text(item.value, item.key);
    if (!t.ok()) return t.error();
    if (item.key == "enc") {
      key.enc = *t;
    } else {
      key.fields.emplace_back(item.key, *t);
    }
  }
  // The date is checked but kept as the stored text. A missing or empty one passes, and for "age"
  // entries it is not looked at.
  if (kind != "age" && !key.Field("created_at").empty()) {
    auto at = core::ParseRFC3339(key.Field("created_at"));
    if (!at.ok()) return Error::Wrap(at.error(), "sops metadata: invalid created_at");
  }
  return key;
}

// Adds the keys of every kind listed in `branch` to `group`, in the load
// order of the kinds.
core::Error ParseGroup(const Branch& branch, KeyGroup& group) {
  for (std::string_view kind : kKeyKinds) {
    for (const Item& item : branch) {
      if (item.key != kind) continue;
      const auto* list = std::get_if<List>(&item.value.v);
      // A kind whose value is not a list, such as a null, adds no keys and is no error.
      if (list == nullptr) continue;
      for (const Value& v : *list) {
        auto key = ParseKey(kind, v);
        if (!key.ok()) return key.error();
        group.push_back(std::move(key).value());
      }
    }
  }
  return {};
}

}  // namespace

// Returns the first match, or empty text when the field is missing, so callers cannot tell a
// missing field from an empty one.
std::string MasterKey::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

// Some kinds join several fields: an "azure_kv" key with vault_url U, name n and version 3 is
// reported as "U/keys/n/3". Kinds not tested here use "key_id".
std::string MasterKey::Name() const {
  if (kind == "age") return Field("recipient");
  if (kind == "pgp") return Field("fp");
  if (kind == "kms") return Field("arn");
  if (kind == "gcp_kms") return Field("resource_id");
  if (kind == "azure_kv")
    return Field("vault_url") + "/keys/" + Field("name") + "/" + Field("version");
  if (kind == "hc_vault")
    return Field("vault_address") + "/v1/" + Field("engine_path") + "/keys/" + Field("key_name");
  return Field("key_id");
}

core::Result<Metadata> ParseMetadata(const Branch& sops) {
  Metadata m;
  bool have_rule = false;
  KeyGroup flat;
  const List* groups = nullptr;
  for (const Item& item : sops) {
    if (item.IsComment()) continue;
    const std::string& k = item.key;
    if (k == "key_groups") {
      // A value that is not a list leaves the pointer null, as if there were no groups.
      groups = std::get_if<List>(&item.value.v);
      continue;
    }
    bool is_key_list = false;
    for (std::string_view kind : kKeyKinds) is_key_list |= k == kind;
    // Key lists are left to ParseGroup, which needs them in the order of the kinds.
    if (is_key_list) continue;
    // Other nested values are ignored; passing them on would make Text reject the whole document.
    if (std::holds_alternative<Branch>(item.value.v) || std::holds_alternative<List>(item.value.v))
      continue;
    auto text = Text(item.value, k);
    if (!text.ok()) return text.error();
    if (k == "lastmodified") {
      m.last_modified = *text;
    } else if (k == "mac") {
      m.mac = *text;
    } else if (k == "version") {
      m.version = *text;
    } else if (k == "shamir_threshold") {
      int v = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
      // The number must use up the whole text: "2" gives 2, while "2x" fails because parsing stops
      // before the "x". Empty text leaves the threshold at 0.
      if (!text->empty() && (ec != std::errc() || end != text->data() + text->size())) {
        return Error::Format("sops metadata: invalid shamir_threshold {}", core::Quote(*text));
      }
      m.shamir_threshold = v;
    } else if (k == "mac_only_encrypted") {
      auto b = core::ParseBool(*text);
      // Text that does not parse as a boolean counts as false and raises no error.
      m.mac_only_encrypted = b.ok() && *b;
    } else {
      for (const RuleName& r : kRules) {
        // An empty rule value counts as absent, so it neither replaces the default rule nor
        // conflicts with another one. Names that match no row are ignored.
        if (k != r.name || text->empty()) continue;
        if (have_rule) {
          return Error::New(
              "Cannot use more than one of encrypted_suffix, unencrypted_suffix, encrypted_regex, "
              "unencrypted_regex, encrypted_comment_regex, or unencrypted_comment_regex in the "
              "same file");
        }
        have_rule = true;
        m.rule = r.rule;
        m.rule_value = *text;
      }
    }
  }
  // Like created_at, this is a check alone: `m` keeps the original text.
  auto at = core::ParseRFC3339(m.last_modified);
  if (!at.ok()) return Error::Wrap(at.error(), "sops metadata: invalid lastmodified");
  if (Error err = ParseGroup(sops, flat)) return err;
  // Top-level keys win: if there is even one, they form the single group and "key_groups" is not
  // read.
  if (!flat.empty()) {
    m.key_groups.push_back(std::move(flat));
  } else if (groups != nullptr) {
    for (const Value& g : *groups) {
      const auto* branch = std::get_if<Branch>(&g.v);
      if (branch == nullptr) return Error::New("sops metadata: key group is not a mapping");
      KeyGroup group;
      if (Error err = ParseGroup(*branch, group)) return err;
      m.key_groups.push_back(std::move(group));
    }
  }
  if (m.key_groups.empty()) return Error::New("No keys found in file");
  return m;
}

// With one group, its key lists sit at the top level and no threshold is written. With two or
// more, the threshold comes first and each group becomes a mapping inside "key_groups".
Branch MetadataBranch(const Metadata& m) {
  // Picks the group's keys of one kind, keeping their order; each entry has its fields as stored,
  // then "enc". The list is empty if the group has none, and callers then leave out the kind.
  auto key_list = [](const KeyGroup& group, std::string_view kind) {
    List list;
    for (const MasterKey& key : group) {
      if (key.kind != kind) continue;
      Branch entry;
      for (const auto& [k, v] : key.fields) entry.push_back(Item{k, Value{v}});
      entry.push_back(Item{"enc", Value{key.enc}});
      list.push_back(Value{std::move(entry)});
    }
    return list;
  };
  auto add_lists = [&](Branch& out, const KeyGroup& group) {
    for (std::string_view kind : {"kms", "gcp_kms", "azure_kv", "hc_vault", "age"}) {
      List l = key_list(group, kind);
      if (!l.empty()) out.push_back(Item{std::string(kind), Value{std::move(l)}});
    }
  };
  Branch out;
  if (m.key_groups.size() > 1) {
    out.push_back(Item{"shamir_threshold", Value{int64_t{m.shamir_threshold}}});
    List groups;
    for (const KeyGroup& g : m.key_groups) {
      Branch b;
      add_lists(b, g);
      List pgp = key_list(g, "pgp");
      if (!pgp.empty()) b.push_back(Item{"pgp", Value{std::move(pgp)}});
      groups.push_back(Value{std::move(b)});
    }
    out.push_back(Item{"key_groups", Value{std::move(groups)}});
  } else if (!m.key_groups.empty()) {
    add_lists(out, m.key_groups[0]);
  }
  out.push_back(Item{"lastmodified", Value{m.last_modified}});
  out.push_back(Item{"mac", Value{m.mac}});
  // A single group's "pgp" list goes after the MAC, apart from the lists written by add_lists.
  if (m.key_groups.size() == 1) {
    List pgp = key_list(m.key_groups[0], "pgp");
    if (!pgp.empty()) out.push_back(Item{"pgp", Value{std::move(pgp)}});
  }
  for (const RuleName& r : kRules) {
    // The rule is written even when it is the default, so the document states how its values were
    // chosen.
    if (r.rule == m.rule) out.push_back(Item{std::string(r.name), Value{m.rule_value}});
  }
  // Written just when set, since the reader takes absence as false.
  if (m.mac_only_encrypted) out.push_back(Item{"mac_only_encrypted", Value{true}});
  out.push_back(Item{"version", Value{m.version}});
  return out;
}

}  // namespace platform::sops
