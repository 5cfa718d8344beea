/*
 * Converts between JSON text and the document tree by recursion over values. LoadJson parses the
 * text, insists on an object at the top and maps it with FromJson into a tree of one branch;
 * EmitJson sends the first branch through ToJson and prints it. Objects become branches and arrays
 * become lists in both directions, while tree comments are dropped on output because JSON has no
 * place for them.
 */
#include <limits>

#include "platform/json/json.h"
#include "platform/sops/store.h"

namespace platform::sops {
namespace {

using core::Error;
using json::OrderedJson;

Value FromJson(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::object: {
      Branch b;
      for (const auto& [k, v] : j.items()) b.push_back(Item{k, FromJson(v)});
      return Value{std::move(b)};
    }
    case OrderedJson::value_t::array: {
      List l;
      for (const auto& v : j) l.push_back(FromJson(v));
      return Value{std::move(l)};
    }
    case OrderedJson::value_t::string:
      return Value{j.get<std::string>()};
    case OrderedJson::value_t::boolean:
      return Value{j.get<bool>()};
    case OrderedJson::value_t::number_integer:
      return Value{j.get<int64_t>()};
    // The tree holds signed 64-bit integers, so a larger number falls back to a double:
    // 9223372036854775807 stays an integer, 9223372036854775808 does not. Such a double may lose
    // low digits.
    case OrderedJson::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value{static_cast<double>(u)};
      return Value{static_cast<int64_t>(u)};
    }
    case OrderedJson::value_t::number_float:
      return Value{j.get<double>()};
    default:
      return Value{nullptr};
  }
}

OrderedJson ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> OrderedJson {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Branch>) {
          OrderedJson o = OrderedJson::object();
          for (const Item& i : x) {
            // Assigning by key means that a repeated key ends as one member with the last value.
            if (!i.IsComment()) o[i.key] = ToJson(i.value);
          }
          return o;
        } else if constexpr (std::is_same_v<T, List>) {
          OrderedJson a = OrderedJson::array();
          for (const Value& e : x) {
            if (!std::holds_alternative<Comment>(e.v)) a.push_back(ToJson(e));
          }
          return a;
        } else if constexpr (std::is_same_v<T, Comment>) {
          // The branch and list cases filter comments out before recursing, so this case is
          // reached just when ToJson is given a comment directly.
          return OrderedJson(x.text);
        } else {
          return OrderedJson(x);
        }
      },
      v.v);
}

}  // namespace

core::Result<Tree> LoadJson(std::string_view data) {
  auto doc = json::ParseOrdered(data);
  if (!doc.ok()) return Error::Wrap(doc.error(), "Error unmarshalling input JSON");
  // Without this check, std::get below would throw for an array or scalar, as FromJson yields a
  // Branch for objects alone.
  if (!doc->is_object()) {
    return Error::New(
        "SOPS only supports JSON files with a top-level object (starting with '{'); use the binary "
        "format "
        "for other JSON files");
  }
  Value root = FromJson(*doc);
  return Tree{std::move(std::get<Branch>(root.v))};
}

core::Result<std::string> EmitJson(const Tree& tree) {
  // A tree without branches still gives a valid JSON document, and tree[0] is not touched.
  if (tree.empty()) return std::string("{}\n");
  json::DumpOptions opts;
  opts.indent = "\t";
  opts.escape_html = true;
  return json::DumpOrdered(ToJson(Value{tree[0]}), opts) + "\n";
}

}  // namespace platform::sops
