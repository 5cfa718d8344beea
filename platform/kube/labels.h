// Label selectors: the text syntax of the API ("app=web,tier in (a,b),!legacy"),
// the label-selector record (matchLabels and matchExpressions) and matching.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/document.h"
#include "platform/json/json.h"

namespace platform::kube {

using Labels = std::map<std::string, std::string>;

enum class SelectorOp {
  kEquals,
  kNotEquals,
  kIn,
  kNotIn,
  kExists,
  kDoesNotExist,
  kGreaterThan,
  kLessThan
};

struct Requirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::vector<std::string> values;  // sorted

  bool Matches(const Labels& labels) const;
  // Whether a label's value (none when the label is absent) meets it.
  bool MatchesValue(std::optional<std::string_view> value) const;
  std::string String() const;
};

// A conjunction of requirements. An empty selector matches everything unless
// it was built as Nothing().
class Selector {
 public:
  static Selector Everything() { return Selector(); }
  static Selector Nothing();
  static Selector FromRequirements(std::vector<Requirement> reqs);

  bool Matches(const Labels& labels) const;
  // Labels read from an object's metadata.labels.
  bool MatchesObject(const platform::json::Json& obj) const;
  // Labels read in place from a labels object (members that are not strings
  // are no labels, as for ObjectLabels).
  bool MatchesLabels(platform::json::View labels) const;
  bool Empty() const { return !nothing_ && reqs_.empty(); }
  // The canonical text, requirements sorted by key (empty for Everything).
  std::string String() const;
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
  bool nothing_ = false;
};

// Parses the text syntax. Keys and values are validated as the API server does.
core::Result<Selector> ParseSelector(std::string_view text);

// Parses the text syntax into a label-selector record
// ({"matchLabels":{...},"matchExpressions":[...]}).
core::Result<platform::json::Json> ParseToLabelSelector(std::string_view text);

// Converts a label-selector record into a selector; a null record selects
// nothing, an empty one everything.
core::Result<Selector> LabelSelectorAsSelector(const platform::json::Json& record);

// The labels of an object (metadata.labels).
Labels ObjectLabels(const platform::json::Json& obj);

// Validation helpers shared with names in URLs.
core::Error ValidateLabelKey(std::string_view key);
core::Error ValidateLabelValue(std::string_view value);

}  // namespace platform::kube
