// The template language is built separately; until it is part of the build
// only templates without actions (plain text) render, and any other template
// is refused as unparsable rather than committed with its actions unexpanded.
#include "pellock/internal/source/message.h"

namespace pellock::internal::source {

RenderOutcome RenderTemplate(const std::string& name, const std::string& tmpl,
                             const TemplateData&) {
  if (tmpl.find("{{") == std::string::npos) return {tmpl, Error(), true};
  return {"", Error::Format("template: {}: the template language is not part of this build", name),
          false};
}

}  // namespace pellock::internal::source
