/*
 * Applies a strategic merge patch to a JSON object, using the schema type to decide how each field
 * combines. StrategicMergePatch enters MergeMap, which recurses through objects and hands lists
 * with the "merge" strategy to MergeSlice; that calls back into MergeMap for items that are
 * objects. Lists without that strategy are replaced whole. Keys and items carrying "$" directives
 * steer the merge, and NormalizeOrder settles the final order of merged lists. An error at any
 * depth abandons the whole merge and comes back as a bad request.
 */
#include "platform/kube/merge/strategic.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/json/json.h"

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;
using schema::Json;
using schema::NodeKind;
using schema::Type;

namespace {

constexpr std::string_view kDirective = "$patch";
constexpr std::string_view kRetainKeys = "$retainKeys";
// This prefix and the next are followed by the name of a sibling field, as in
// "$setElementOrder/containers".
constexpr std::string_view kDeletePrefix = "$deleteFromPrimitiveList/";
constexpr std::string_view kOrderPrefix = "$setElementOrder/";

Error BadRequest(std::string text) { return Error::New(std::move(text), ErrorKind::kBadRequest); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Patch metadata of a field: its type and strategic strategy.
struct FieldMeta {
  const Type* type = nullptr;  // nullptr: unknown, treated as plain JSON
  std::string strategy;
  std::string merge_key;
};

// Entries of a map get the element type but no strategy, so a list stored in a map is replaced. An
// undeclared field gets empty metadata: its objects still merge key by key, its lists are
// replaced.
FieldMeta LookupField(const Type* t, const std::string& key) {
  FieldMeta m;
  if (t == nullptr || t->kind != NodeKind::kStruct) {
    if (t != nullptr && t->kind == NodeKind::kMap) m.type = t->elem;
    return m;
  }
  if (const schema::Field* f = t->FindField(key)) {
    m.type = f->type;
    m.strategy = f->patch_strategy;
    m.merge_key = f->patch_merge_key;
  }
  return m;
}

// Matches whole comma-separated names. For "merge,retainKeys" the tokens are [0,5) and [6,16),
// then start becomes 17 and the loop ends.
bool HasStrategy(const std::string& strategies, std::string_view s) {
  size_t start = 0;
  while (start <= strategies.size()) {
    size_t end = strategies.find(',', start);
    if (end == std::string::npos) end = strategies.size();
    if (std::string_view(strategies).substr(start, end - start) == s) return true;
    start = end + 1;
  }
  return false;
}

// Removes null members of objects at every depth. A null that is itself a list item stays, since
// dropping it would shift the list.
void DiscardNulls(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        it = v.erase(it);
      } else {
        DiscardNulls(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (Json& item : v) DiscardNulls(item);
  }
}

Result<Json> MergeMap(Json original, Json patch, const Type* t);
Result<Json> MergeSlice(const Json& original, const Json& patch, const FieldMeta& meta,
                        bool delete_list, const Json* order);

// A value taken from the patch where the original has nothing: directives
// inside it are resolved against an empty original.
Result<Json> Fresh(Json patch_value, const FieldMeta& meta) {
  // Merging into an empty object also drops nulls, because a null in the patch means "delete this
  // key".
  if (patch_value.is_object()) return MergeMap(Json::object(), std::move(patch_value), meta.type);
  if (patch_value.is_array() && HasStrategy(meta.strategy, "merge")) {
    return MergeSlice(Json::array(), patch_value, meta, false, nullptr);
  }
  DiscardNulls(patch_value);
  return patch_value;
}

// Tells whether the lists hold objects (true) or primitives (false). Mixed kinds within or across
// the two lists, and lists inside lists, set *err. False is also the answer on error and when both
// lists are empty, so callers have to look at err first.
bool IsMapKind(const Json& a, const Json& b, Error* err) {
  std::optional<bool> maps;
  for (const Json* list : {&a, &b}) {
    for (const Json& item : *list) {
      bool m = item.is_object();
      if (item.is_array()) {
        *err = BadRequest("strategic merge patch format is not supported");
        return false;
      }
      if (maps && *maps != m) {
        *err = BadRequest("invalid patch format of primitive list");
        return false;
      }
      maps = m;
    }
  }
  return maps.value_or(false);
}

// Positions of list items by identity (the merge key's value for lists of
// maps, the value itself for primitive lists), so that ordering stays
// linear in the list length.
class ListIndex {
 public:
  ListIndex(const std::string& key, bool maps) : key_(key), maps_(maps) {}
  ListIndex(const Json& list, const std::string& key, bool maps) : ListIndex(key, maps) {
    for (const Json& item : list) Add(item);
  }
  // Appends an item; the first of equal items keeps its position.
  void Add(const Json& item) {
    std::optional<std::string> id = Identity(item);
    if (id) pos_.emplace(std::move(*id), size_);
    // Items without an identity are counted too, so a position found here is a valid index into
    // the list the index was built from.
    ++size_;
  }
  long Find(const Json& item) const {
    std::optional<std::string> id = Identity(item);
    if (!id) return -1;
    auto it = pos_.find(*id);
    return it == pos_.end() ? -1 : it->second;
  }

 private:
  std::optional<std::string> Identity(const Json& item) const {
    // Identity is the JSON text, so the number 1 and the string "1" stay different.
    if (!maps_) return item.dump();
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key_);
    if (it == item.end()) return std::nullopt;
    return it->dump();
  }
  std::string key_;
  bool maps_;
  std::unordered_map<std::string, long> pos_;
  long size_ = 0;
};

// Items of `items` ordered by their positions in `order`; unknown ones keep
// their relative order after the known ones.
Json SortBy(Json items, const ListIndex& order) {
  // The pointers refer into `items`, which must not grow or shrink until they have been moved out.
  std::vector<std::pair<long, Json*>> v;
  for (Json& item : items) v.emplace_back(order.Find(item), &item);
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    // Position -1 sorts last, and two such items compare equal, so the stable sort leaves them in
    // place. With order [b,a], items [x,a,b] have positions -1, 1, 0 and come out as [b,a,x].
    if (a.first < 0 || b.first < 0) return a.first >= 0 && b.first < 0;
    return a.first < b.first;
  });
  Json out = Json::array();
  for (const auto& [i, item] : v) out.push_back(std::move(*item));
  return out;
}

// Patch items in patch order, server-only items inserted where the live
// order puts them.
Json NormalizeOrder(Json merged, const Json& patch_order, const Json& server_order,
                    const std::string& key, bool maps) {
  ListIndex patch_index(patch_order, key, maps);
  ListIndex server_index(server_order, key, maps);
  Json patch_items = Json::array(), server_only = Json::array();
  // Splits the items into those the patch order names and those only the server has. Each group is
  // sorted by its own order, then the two are interleaved.
  for (Json& item : merged) {
    if (patch_index.Find(item) >= 0) {
      patch_items.push_back(std::move(item));
    } else {
      server_only.push_back(std::move(item));
    }
  }
  Json right = SortBy(std::move(patch_items), patch_index);
  Json left = SortBy(std::move(server_only), server_index);
  Json out = Json::array();
  size_t i = 0, j = 0;
  while (i < left.size() || j < right.size()) {
    if (i >= left.size()) {
      out.push_back(std::move(right[j++]));
    } else if (j >= right.size()) {
      out.push_back(std::move(left[i++]));
    } else {
      long li = server_index.Find(left[i]);
      long ri = server_index.Find(right[j]);
      // A server-only item goes first only if it precedes the next patch item in the live list.
      // Live [a,b,c] with patch order [c,a] gives [b,c,a]: b (1) comes before c (2). An item new
      // to the live list has ri -1 and goes ahead of the remaining server-only items, so live
      // [a,b] plus new n gives [n,a,b].
      if (li >= 0 && ri >= 0 && li < ri) {
        out.push_back(std::move(left[i++]));
      } else {
        out.push_back(std::move(right[j++]));
      }
    }
  }
  return out;
}

// For primitives, delete_list turns the patch into a list of values to remove. A null order means
// the patch items themselves set the order.
Result<Json> MergeSlice(const Json& original, const Json& patch, const FieldMeta& meta,
                        bool delete_list, const Json* order) {
  if (original.empty() && patch.empty()) return original;
  Error err;
  bool maps = IsMapKind(original, patch, &err);
  if (err) return err;
  const std::string& key = meta.merge_key;
  Json merged = Json::array();
  Json patch_items = Json::array();
  if (!maps) {
    if (delete_list) {
      ListIndex deleted(patch, "", false);
      for (const Json& v : original) {
        if (deleted.Find(v) < 0) merged.push_back(v);
      }
      // Deletion keeps the survivors in their live order, so no ordering step is needed.
      return merged;
    }
    // The result is a union without duplicates, and repeats already in the original collapse too:
    // [a,a,b] with [b,c] gives [a,b,c].
    ListIndex seen("", false);
    for (const Json* list : {&original, &patch}) {
      for (const Json& v : *list) {
        if (seen.Find(v) < 0) {
          seen.Add(v);
          merged.push_back(v);
        }
      }
    }
    patch_items = patch;
  } else {
    if (key.empty()) return BadRequest("cannot merge lists without merge key");
    // Deletions are applied to this copy while the patch is scanned, before any item is merged. So
    // a patch that both deletes and supplies the same key builds that item from scratch, whichever
    // comes first.
    Json base = original;
    bool replace = false;
    for (const Json& item : patch) {
      auto d = item.find(kDirective);
      if (d == item.end()) {
        // Only items without a directive are collected, so directive items never reach the result
        // or the ordering.
        patch_items.push_back(item);
        continue;
      }
      if (*d == "delete") {
        if (!item.contains(key)) {
          return BadRequest(
              fmt::format("map: {} does not contain declared merge key: {}", item.dump(), key));
        }
        // Drops every original item with this key value, duplicates included. If none matches, the
        // list is unchanged.
        Json kept = Json::array();
        for (const Json& o : base) {
          if (!(o.is_object() && o.contains(key) && o[key] == item[key])) kept.push_back(o);
        }
        base = std::move(kept);
      } else if (*d == "replace") {
        // The flag covers the whole list: the original is discarded and the remaining patch items
        // become the result. The item carrying the directive adds nothing itself.
        replace = true;
      } else if (*d == "merge") {
        return BadRequest("merging lists cannot yet be specified in the patch");
      } else {
        return BadRequest(fmt::format("unknown patch type: {} in map: {}", d->dump(), item.dump()));
      }
    }
    if (replace) {
      Json out = Json::array();
      for (Json item : patch_items) {
        DiscardNulls(item);
        out.push_back(std::move(item));
      }
      return out;
    }
    merged = std::move(base);
    // Built after the deletions, because its positions are used as indexes into `merged`.
    ListIndex merged_index(merged, key, true);
    for (const Json& item : patch_items) {
      if (!item.contains(key)) {
        return BadRequest(
            fmt::format("map: {} does not contain declared merge key: {}", item.dump(), key));
      }
      long at = merged_index.Find(item);
      if (at >= 0) {
        // The old item is moved out and its slot refilled with the merged one, so its position in
        // the index stays right.
        auto m = MergeMap(std::move(merged[at]), item, meta.type ? meta.type->elem : nullptr);
        if (!m.ok()) return m.error();
        merged[at] = std::move(*m);
      } else {
        auto fresh = MergeMap(Json::object(), item, meta.type ? meta.type->elem : nullptr);
        if (!fresh.ok()) return fresh.error();
        // Indexed before the move empties it. A later patch item with the same key then merges
        // into this one instead of adding a second.
        merged_index.Add(*fresh);
        merged.push_back(std::move(*fresh));
      }
    }
  }
  // The original, not the merged list, supplies the server order, so live positions are judged as
  // they were before the patch.
  return NormalizeOrder(std::move(merged), order != nullptr ? *order : patch_items, original, key,
                        maps);
}

Result<Json> MergeMap(Json original, Json patch, const Type* t) {
  if (!patch.is_object()) return BadRequest("invalid JSON document");
  // Checked first because it decides the whole object: "replace" makes the rest of the patch the
  // result. "delete" yields an empty object, so the parent keeps the key with {} as its value;
  // removing a key takes a null.
  if (auto d = patch.find(kDirective); d != patch.end()) {
    if (*d == "replace") {
      patch.erase(std::string(kDirective));
      DiscardNulls(patch);
      return patch;
    }
    if (*d == "delete") return Json::object();
    return BadRequest(fmt::format("unknown patch type: {} in map: {}", d->dump(), patch.dump()));
  }
  // A scalar, list or null in the original cannot be merged into, so the patch starts from an
  // empty object.
  if (!original.is_object()) original = Json::object();

  // Trims the original to the listed keys before merging. With $retainKeys ["type"], an existing
  // rollingUpdate disappears although the patch never sets it to null. Patch values are still
  // applied afterwards.
  if (auto rk = patch.find(kRetainKeys); rk != patch.end()) {
    if (!rk->is_array()) return BadRequest("invalid patch format of retainKeys");
    std::vector<std::string> keep;
    for (const Json& k : *rk) {
      if (!k.is_string()) return BadRequest("invalid patch format of retainKeys");
      keep.push_back(k.get<std::string>());
    }
    patch.erase(std::string(kRetainKeys));
    for (auto it = original.begin(); it != original.end();) {
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end()) {
        it = original.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Lists with an explicit element order are merged first, in one go with
  // their deletion lists.
  std::vector<std::string> ordered;
  // The names are collected first because the next loop erases keys from the patch, which would
  // upset this iteration.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (StartsWith(it.key(), kOrderPrefix)) ordered.push_back(it.key());
  }
  for (const std::string& directive : ordered) {
    std::string field = directive.substr(kOrderPrefix.size());
    Json order = patch[directive];
    if (!order.is_array()) return BadRequest("invalid patch format of setElementOrder list");
    FieldMeta meta = LookupField(t, field);
    Json current =
        original.contains(field) && original[field].is_array() ? original[field] : Json::array();
    std::string del_key = std::string(kDeletePrefix) + field;
    // Deletions come before the merge, so a value that is both deleted and listed in the patch
    // ends up present. Erasing the key keeps the second loop from running the deletion again.
    if (patch.contains(del_key)) {
      if (!patch[del_key].is_array()) return BadRequest("invalid patch format of primitive list");
      auto d = MergeSlice(current, patch[del_key], meta, true, nullptr);
      if (!d.ok()) return d.error();
      current = std::move(*d);
      patch.erase(del_key);
    }
    Json merged = current;
    if (patch.contains(field)) {
      // A null removes the field, which leaves nothing to order.
      if (patch[field].is_null()) {
        original.erase(field);
        patch.erase(field);
        patch.erase(directive);
        continue;
      }
      if (!patch[field].is_array())
        return BadRequest("invalid patch format of setElementOrder list");
      if (HasStrategy(meta.strategy, "merge")) {
        auto m = MergeSlice(current, patch[field], meta, false, &order);
        if (!m.ok()) return m.error();
        merged = std::move(*m);
      } else {
        // Without the merge strategy the patch list wins as it stands and the requested order is
        // not applied.
        merged = patch[field];
      }
      patch.erase(field);
    } else {
      Error err;
      bool maps = IsMapKind(current, order, &err);
      if (err) return err;
      // With only an order given, the existing items are rearranged. Names in the order that match
      // no item add nothing.
      merged = NormalizeOrder(current, order, original.value(field, Json::array()), meta.merge_key,
                              maps);
    }
    original[field] = std::move(merged);
    patch.erase(directive);
  }

  // Each patch value is used once, so it is moved into the merge below it:
  // copying it at every level would cost the square of the nesting depth.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    std::string key = it.key();
    Json& pv = it.value();
    bool delete_list = false;
    // Only deletion lists that had no element order are left here, since the loop above consumed
    // the others.
    if (StartsWith(key, kDeletePrefix)) {
      delete_list = true;
      key = key.substr(kDeletePrefix.size());
      if (!pv.is_array()) return BadRequest("invalid patch format of primitive list");
    } else if (StartsWith(key, "$")) {
      // Other "$" keys are instructions, not data, and are not copied into the object.
      continue;
    }
    FieldMeta meta = LookupField(t, key);
    if (pv.is_null() && !delete_list) {
      original.erase(key);
      continue;
    }
    auto ov = original.find(key);
    if (ov == original.end()) {
      // Deleting from a missing list is a no-op, not an error.
      if (!delete_list) {
        auto fresh = Fresh(std::move(pv), meta);
        if (!fresh.ok()) return fresh.error();
        original[key] = std::move(*fresh);
      }
      continue;
    }
    // Scalars and mismatched kinds count as different, so the patch value takes the place of the
    // old one. A deletion list aimed at something that is not a list changes nothing.
    bool same_type = (ov->is_object() && pv.is_object()) || (ov->is_array() && pv.is_array());
    if (!same_type) {
      if (!delete_list) {
        auto fresh = Fresh(std::move(pv), meta);
        if (!fresh.ok()) return fresh.error();
        original[key] = std::move(*fresh);
      }
      continue;
    }
    if (pv.is_object()) {
      auto m = MergeMap(std::move(*ov), std::move(pv), meta.type);
      if (!m.ok()) return m.error();
      original[key] = std::move(*m);
    } else if (delete_list || HasStrategy(meta.strategy, "merge")) {
      // Deletion lists come here whatever the strategy, because the directive itself says how to
      // combine.
      auto m = MergeSlice(*ov, pv, meta, delete_list, nullptr);
      if (!m.ok()) return m.error();
      original[key] = std::move(*m);
    } else {
      DiscardNulls(pv);
      original[key] = std::move(pv);
    }
  }
  return original;
}

}  // namespace

Result<Json> StrategicMergePatch(const Type* type, const Json& original, const Json& patch) {
  if (!patch.is_object()) return BadRequest("invalid JSON document");
  try {
    // The original is passed by value, so the caller's object stays untouched even when the merge
    // fails halfway.
    return MergeMap(original, patch, type);
  } catch (const platform::json::Json::exception&) {
    return BadRequest("invalid JSON document");
  }
}

}  // namespace platform::kube::merge
