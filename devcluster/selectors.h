// Label and field selectors as the list and watch query parameters carry
// them, and the name and label rules objects are validated with.
#pragma once

#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace devcluster {

using Json = platform::json::Json;

struct LabelRequirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist, kGreater, kLess };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  // Parses the text syntax ("a=b,c!=d,e in (x,y),!f,g,h>1"). Errors are 400 texts.
  static platform::core::Result<LabelSelector> Parse(const std::string& text);
  // From a metav1.LabelSelector object (matchLabels, matchExpressions).
  static platform::core::Result<LabelSelector> FromJson(const Json& selector);

  bool Empty() const { return reqs_.empty(); }
  bool Matches(const Json& labels) const;  // labels: object or null

 private:
  std::vector<LabelRequirement> reqs_;
};

struct FieldRequirement {
  std::string field;
  std::string value;
  bool negate = false;
};

class FieldSelector {
 public:
  static platform::core::Result<FieldSelector> Parse(const std::string& text);
  bool Empty() const { return reqs_.empty(); }
  const std::vector<FieldRequirement>& requirements() const { return reqs_; }
  // The name when the selector is exactly metadata.name=<n>.
  std::string SingleName() const;
  bool Matches(const Json& object) const;

 private:
  std::vector<FieldRequirement> reqs_;
};

// The value a field selector compares against ("" when absent).
std::string FieldValue(const Json& object, const std::string& field);

// Validation rules; each returns the error texts (empty when valid).
std::vector<std::string> ValidateDNS1123Subdomain(const std::string& s);
std::vector<std::string> ValidateDNS1123Label(const std::string& s);
std::vector<std::string> ValidateDNS1035Label(const std::string& s);
std::vector<std::string> ValidatePathSegmentName(const std::string& s);
std::vector<std::string> ValidateQualifiedName(const std::string& s);
std::vector<std::string> ValidateLabelValue(const std::string& s);

}  // namespace devcluster
