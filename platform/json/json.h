// JSON values and their text form. Output follows Go's encoding/json: keys
// sorted, shortest number forms ("1" for an integral float, exponent form
// outside [1e-6, 1e21)), invalid UTF-8 replaced by U+FFFD. Also the two patch
// formats the API server takes: RFC 7386 merge patches and RFC 6902 JSON
// patches.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/sorted_map.h"

namespace platform::json {

// Objects keep their members sorted by key in one vector (see sorted_map.h).
using Json = nlohmann::basic_json<SortedMap>;
// Keeps object keys in the order they were read, for formats where that
// order is part of the content.
using OrderedJson = nlohmann::ordered_json;
using platform::core::Error;
using platform::core::Result;

// Parses one JSON text. Invalid UTF-8 inside strings is replaced by U+FFFD
// (as Go does) rather than refused.
Result<Json> Parse(std::string_view text);
// Like Parse, but a key given twice in one object is an error, for callers
// whose other readers refuse that.
Result<Json> ParseUniqueKeys(std::string_view text);
// Like Parse, keeping object keys in their order (a repeated key keeps its
// first place and its last value).
Result<OrderedJson> ParseOrdered(std::string_view text);

// Compact form, e.g. {"a":[1,"x"],"b":1.5}.
std::string Dump(const Json& value);
// Indented by `indent` spaces per level, like Go's json.MarshalIndent with "".
std::string DumpIndent(const Json& value, int indent);

struct DumpOptions {
  // The text of one indentation level, like Go's json.MarshalIndent(v, "",
  // indent); none for the compact form.
  std::optional<std::string> indent;
  // Writes <, > and & as \u003c, \u003e and \u0026, as Go's json.Marshal does.
  bool escape_html = false;
};
std::string Dump(const Json& value, const DumpOptions& opts);
std::string DumpOrdered(const OrderedJson& value, const DumpOptions& opts = {});

// Fields of outside JSON (manifests, server answers, kubeconfigs) read
// without throwing: a value that is not an object, a missing field and a
// field of another type all read as `def`, as Go's unstructured accessors do.
std::string StringField(const Json& obj, std::string_view key, std::string_view def = "");
bool BoolField(const Json& obj, std::string_view key, bool def = false);
// Integers only; an integer outside int64 reads as `def` too.
int64_t IntField(const Json& obj, std::string_view key, int64_t def = 0);

// Appends `text` as a JSON string literal, escaped as Dump escapes strings.
// For writers that build JSON text themselves (log lines and the like).
void AppendQuoted(std::string& out, std::string_view text, bool escape_html = false);

// A float the way Go's encoding/json writes it: "1", "0.5", "1e+21",
// "1e-7". NaN and infinities have no JSON form and come out as "null".
std::string FormatFloat(double value);

// RFC 7386: the patch that turns `from` into `to`. Keys missing from `to`
// become null; arrays are replaced whole.
Json CreateMergePatch(const Json& from, const Json& to);
// RFC 7386: applies `patch` to `target`; null deletes a key.
Json ApplyMergePatch(Json target, const Json& patch);

// RFC 6902: applies a list of add/remove/replace/move/copy/test operations.
// Any failing operation fails the whole patch and `doc` is left unchanged.
Result<Json> ApplyJsonPatch(const Json& doc, const Json& patch);

// RFC 6901: escapes one reference token ("~" -> "~0", "/" -> "~1").
std::string EscapePointerToken(std::string_view token);
// The inverse of EscapePointerToken; fails on "~" not followed by 0 or 1.
Result<std::string> UnescapePointerToken(std::string_view token);

}  // namespace platform::json
