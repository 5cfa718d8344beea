// Version range constraints in the dialect users write: comparisons ("=",
// "!=", ">", "<", ">=", "=>", "<=", "=<"), tilde ("~", "~>"), caret ("^"),
// wildcards ("x", "X", "*"), hyphen ranges ("1.2 - 1.4"), clauses joined by
// blanks or commas that must all hold, alternatives joined by "||".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/semver/version.h"

namespace platform::semver {

class Constraints {
 public:
  // Errors: "improper constraint: <clause>" for text outside the grammar,
  // "constraint Parser Error" for a clause that matches the grammar but holds
  // no readable version (such as "1x").
  static core::Result<Constraints> Parse(std::string_view text);

  // True when every clause of at least one alternative holds. A pre-release
  // version fails each clause whose own version has no pre-release.
  bool Check(const Version& v) const;

  const std::string& text() const { return text_; }

  struct Clause {
    std::string op;            // as written: "", "=", "!=", ">", ... ("" means "=")
    Version con;               // wildcards and missing parts filled with 0
    bool dirty = false;        // some part was a wildcard or missing
    bool minor_dirty = false;  // the minor (and so the patch) was
    bool patch_dirty = false;  // only the patch was
  };

 private:
  std::string text_;
  std::vector<std::vector<Clause>> alternatives_;
};

}  // namespace platform::semver
