/*
 * Checks one custom resource against its ResourceInfo and gathers the mismatches as StatusCause
 * entries instead of stopping at the first. ValidateCustomResource compares kind and apiVersion
 * itself, then strips those two and metadata from its own copies of object and schema and hands
 * the rest to Validator. Validator::Check walks schema and value side by side, recursing into
 * children, appending to one shared vector and lengthening the field path as it descends. A value
 * of the wrong type ends the work on its branch, so children are visited only below values that
 * fit.
 */
#include "devcluster/cr_validation.h"

#include <re2/re2.h>

#include <cmath>

#include "platform/json/json.h"

namespace devcluster {
namespace {

// Prints scalars in full but reduces arrays and objects to a fixed Go-style placeholder, so a
// large value does not flood the error message.
std::string ValueText(const Json& v) {
  if (v.is_string()) return GoQuote(v.get<std::string>());
  if (v.is_null()) return "null";
  if (v.is_array()) return "[]interface {}{...}";
  if (v.is_object()) return "map[string]interface {}{...}";
  return platform::json::Dump(v);
}

// The integer test has to come before is_number, which is also true for integers: 3 gives
// "integer", 3.5 gives "number".
std::string TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A type name not listed here is accepted, so an unfamiliar schema type adds no error.
bool HasType(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    // A float without a fractional part passes as an integer: 3.0 equals its floor, while 3.5
    // floors to 3 and is refused.
    return v.is_number_float() && std::floor(v.get<double>()) == v.get<double>();
  }
  return true;
}

// Borrows the caller's vector without owning it, so the vector must outlive the validator.
class Validator {
 public:
  explicit Validator(std::vector<StatusCause>* causes) : causes_(causes) {}

  // Once the type fits, the rules run independently, so one value can add several causes, for
  // example a string that breaks both minLength and pattern. The path is empty only for the root
  // value.
  void Check(const Json& schema, const Json& v, const std::string& path) {
    if (!schema.is_object()) return;
    // Null is settled here and never reaches the rules below. It passes if the schema is nullable
    // or names no type.
    if (v.is_null()) {
      if (!schema.value("nullable", false) && schema.contains("type")) {
        causes_->push_back({"FieldValueTypeInvalid",
                            "Invalid value: \"null\": " + path + " in body must be of type " +
                                schema["type"].get<std::string>() + ": \"null\"",
                            path});
      }
      return;
    }
    // A field with this marker is judged by this test alone; the return skips the type, enum,
    // bound and pattern rules.
    if (schema.value("x-kubernetes-int-or-string", false)) {
      if (!v.is_string() && !HasType(v, "integer")) {
        causes_->push_back({"FieldValueTypeInvalid",
                            "Invalid value: " + ValueText(v) + ": " + path +
                                " in body must be of type integer,string: " + GoQuote(TypeName(v)),
                            path});
      }
      return;
    }
    if (schema.contains("type") && schema["type"].is_string()) {
      std::string type = schema["type"];
      if (!HasType(v, type)) {
        causes_->push_back({"FieldValueTypeInvalid",
                            "Invalid value: " + ValueText(v) + ": " + path +
                                " in body must be of type " + type + ": " + ValueText(v),
                            path});
        // Going on would report the same mistake twice: the number 5 under type string with an
        // enum would also fail the enum.
        return;
      }
    }
    if (schema.contains("enum") && schema["enum"].is_array()) {
      bool found = false;
      std::vector<std::string> allowed;
      for (const auto& e : schema["enum"]) {
        // The JSON library compares numbers by value across integer and float, so 1 matches 1.0.
        if (e == v) found = true;
        allowed.push_back(e.is_string() ? e.get<std::string>() : platform::json::Dump(e));
      }
      if (!found) causes_->push_back(FieldNotSupported(path, ValueText(v), allowed));
    }
    if (v.is_number()) {
      double x = v.get<double>();
      if (schema.contains("minimum") && schema["minimum"].is_number()) {
        double m = schema["minimum"].get<double>();
        // The exclusive flag is a boolean that modifies minimum: with minimum 5, the value 5 is
        // refused only when the flag is true.
        bool excl = schema.value("exclusiveMinimum", false);
        if (excl ? x <= m : x < m) {
          causes_->push_back(FieldInvalid(path, ValueText(v),
                                          path + " in body should be greater than " +
                                              (excl ? "" : "or equal to ") +
                                              platform::json::Dump(schema["minimum"])));
        }
      }
      if (schema.contains("maximum") && schema["maximum"].is_number()) {
        double m = schema["maximum"].get<double>();
        bool excl = schema.value("exclusiveMaximum", false);
        if (excl ? x >= m : x > m) {
          causes_->push_back(FieldInvalid(path, ValueText(v),
                                          path + " in body should be less than " +
                                              (excl ? "" : "or equal to ") +
                                              platform::json::Dump(schema["maximum"])));
        }
      }
    }
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (schema.contains("maxLength") && schema["maxLength"].is_number_integer() &&
          static_cast<int64_t>(s.size()) > schema["maxLength"].get<int64_t>()) {
        causes_->push_back(FieldTooLong(path, schema["maxLength"].get<int>()));
      }
      if (schema.contains("minLength") && schema["minLength"].is_number_integer() &&
          static_cast<int64_t>(s.size()) < schema["minLength"].get<int64_t>()) {
        causes_->push_back(FieldInvalid(path, ValueText(v),
                                        path + " in body should be at least " +
                                            std::to_string(schema["minLength"].get<int64_t>()) +
                                            " chars long"));
      }
      if (schema.contains("pattern") && schema["pattern"].is_string()) {
        // A pattern that RE2 cannot compile is skipped, and Quiet keeps RE2 from logging it.
        // PartialMatch is unanchored, so the pattern "b" accepts "abc" unless the schema adds ^
        // and $.
        RE2 re(schema["pattern"].get<std::string>(), RE2::Quiet);
        if (re.ok() && !RE2::PartialMatch(s, re)) {
          causes_->push_back(FieldInvalid(
              path, ValueText(v),
              path + " in body should match '" + schema["pattern"].get<std::string>() + "'"));
        }
      }
    }
    if (v.is_array()) {
      if (schema.contains("maxItems") && schema["maxItems"].is_number_integer() &&
          static_cast<int64_t>(v.size()) > schema["maxItems"].get<int64_t>()) {
        causes_->push_back({"FieldValueTooMany",
                            "Too many: " + std::to_string(v.size()) + ": must have at most " +
                                std::to_string(schema["maxItems"].get<int64_t>()) + " items",
                            path});
      }
      if (schema.contains("minItems") && schema["minItems"].is_number_integer() &&
          static_cast<int64_t>(v.size()) < schema["minItems"].get<int64_t>()) {
        causes_->push_back(FieldInvalid(path, ValueText(v),
                                        path + " in body should have at least " +
                                            std::to_string(schema["minItems"].get<int64_t>()) +
                                            " items"));
      }
      // One schema serves each element, and the index goes into the path, as in spec.ports[1].
      if (schema.contains("items")) {
        for (size_t i = 0; i < v.size(); ++i)
          Check(schema["items"], v[i], path + "[" + std::to_string(i) + "]");
      }
    }
    if (v.is_object()) {
      if (schema.contains("required") && schema["required"].is_array()) {
        for (const auto& r : schema["required"]) {
          // Only presence counts: a key holding null satisfies required, and the null is then
          // judged by that property's own schema below.
          if (r.is_string() && !v.contains(r.get<std::string>())) {
            causes_->push_back(FieldRequired(Join(path, r.get<std::string>()), ""));
          }
        }
      }
      const Json props = schema.value("properties", Json::object());
      for (auto& [k, child] : v.items()) {
        // A declared property takes precedence over additionalProperties. A key covered by neither
        // adds no cause. Map keys appear in brackets, as in spec.labels[app], while declared
        // properties are joined with a dot.
        if (props.contains(k)) {
          Check(props[k], child, Join(path, k));
        } else if (schema.contains("additionalProperties") &&
                   schema["additionalProperties"].is_object()) {
          Check(schema["additionalProperties"], child, path + "[" + k + "]");
        }
      }
    }
  }

 private:
  // The empty case keeps a top-level field as "spec" rather than ".spec".
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }
  std::vector<StatusCause>* causes_;
};

}  // namespace

// The object must be a JSON object, since value() throws on other types. An empty result means
// that no rule was broken.
std::vector<StatusCause> ValidateCustomResource(const ResourceInfo& info, const Json& obj) {
  std::vector<StatusCause> causes;
  std::string kind = obj.value("kind", "");
  if (kind != info.kind)
    causes.push_back(FieldInvalid("kind", GoQuote(kind), "must be " + info.kind));
  std::string av = obj.value("apiVersion", "");
  if (av != info.GroupVersion()) {
    causes.push_back(FieldInvalid("apiVersion", GoQuote(av), "must be " + info.GroupVersion()));
  }
  // Without a schema, only the kind and apiVersion checks apply.
  if (!info.openapi_schema.is_object()) return causes;
  Json body = obj;
  body.erase("apiVersion");
  body.erase("kind");
  body.erase("metadata");
  Json schema = info.openapi_schema;
  if (schema.contains("properties")) {
    for (const char* k : {"apiVersion", "kind", "metadata"}) schema["properties"].erase(k);
  }
  // These three were erased from body, so leaving them in required would report them as missing on
  // every object.
  if (schema.contains("required") && schema["required"].is_array()) {
    Json req = Json::array();
    for (const auto& r : schema["required"]) {
      if (r != "apiVersion" && r != "kind" && r != "metadata") req.push_back(r);
    }
    schema["required"] = req;
  }
  Validator(&causes).Check(schema, body, "");
  return causes;
}

}  // namespace devcluster
