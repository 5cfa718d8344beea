// Evaluation of the "${...}" substitution language: parse a text once into a
// Template, then render it with a lookup that maps variable names to values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/envsubst/parse/parse.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/result.h"

namespace pkg::envsubst {

// Maps a variable name to its value and whether it was found.
using Lookup = std::function<std::pair<std::string, bool>(std::string_view name)>;

// "variable not set (strict mode)": a plain reference to a name the lookup
// did not find. The error of Execute joins it with the quoted name.
const platform::core::Error& ErrVarNotSet();

class Template {
 public:
  static platform::core::Result<Template> Parse(std::string_view text);

  // Renders the template. Arguments of every expression are evaluated before
  // its variable is looked up; only a plain reference fails for a missing name.
  // The end of ctx ends the rendering with ctx's error (trims of long values
  // check it as they go).
  platform::core::Result<std::string> Execute(const platform::core::Context& ctx,
                                              const Lookup& lookup) const;

 private:
  parse::Tree tree_;
};

struct EvalResult {
  std::string text;  // the input unchanged when parsing failed
  platform::core::Error err;
};

// Parse followed by Execute.
EvalResult Eval(const platform::core::Context& ctx, std::string_view text, const Lookup& lookup);

}  // namespace pkg::envsubst
