// Glob matching for the trim operators of the substitution language. Unlike
// file-name globbing, "*" and "?" also match "/". A malformed part of the
// pattern is reported only when matching reaches it.
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace pkg::envsubst::path {

// "syntax error in pattern".
const platform::core::Error& ErrBadPattern();

// Whether pattern matches the whole of name.
platform::core::Result<bool> Match(std::string_view pattern, std::string_view name);

// Match(pattern, text.substr(0, len)) for many lengths of one text, at a
// cost per answer that depends on the pattern only, after one pass over the
// text per star of the pattern. Both views must outlive the matcher.
class PrefixMatcher {
 public:
  PrefixMatcher(std::string_view pattern, std::string_view text);
  ~PrefixMatcher();
  platform::core::Result<bool> Match(size_t len) const;

 private:
  struct Step;
  struct Found;
  Found Find(const Step& step, size_t from, size_t len, bool last) const;

  std::string_view text_;
  std::vector<Step> steps_;
};

}  // namespace pkg::envsubst::path
