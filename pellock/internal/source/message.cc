/*
 * Renders the commit message and sorts template failures into three errors: a template that does
 * not parse, one that reads a removed field, and any other execution failure. TemplateMsg consults
 * CheckRemovedTemplateField for execution errors only, and that function searches the error's
 * text, so it depends on the wording the template engine uses.
 */
#include "pellock/internal/source/message.h"

namespace pellock::internal::source {

const Error& ErrRemovedTemplateField() {
  static const Error e = Error::New("template uses a removed field");
  return e;
}

Error NewRemovedTemplateFieldError(const std::string& field) {
  std::string text;
  if (field == ".Updated") {
    text = "template uses removed '.Updated' field. Please use '.Changed' instead.";
  } else if (field == ".Changed.ImageResult") {
    text =
        "template uses removed '.Changed.ImageResult' field. Please use '.Changed.FileChanges' "
        "or '.Changed.Objects' instead.";
  } else {
    text = "template uses removed '" + field + "' field.";
  }
  auto detail = std::make_shared<RemovedTemplateFieldError>();
  detail->field = field;
  // The detail carries the field name for callers, while wrapping ErrRemovedTemplateField lets one
  // check match whatever the field is.
  return Error::Wrapping(std::move(text), ErrRemovedTemplateField(), detail);
}

Error CheckRemovedTemplateField(const Error& execution_error) {
  const std::string& text = execution_error.text();
  if (text.find("can't evaluate field Updated") != std::string::npos) {
    return NewRemovedTemplateFieldError(".Updated");
  }
  if (text.find("can't evaluate field ImageResult") != std::string::npos) {
    return NewRemovedTemplateFieldError(".Changed.ImageResult");
  }
  return {};
}

Result<std::string> TemplateMsg(const std::string& tmpl, const TemplateData& data) {
  RenderOutcome out = RenderTemplate("commit message", tmpl.empty() ? kDefaultMessage : tmpl, data);
  if (!out.error) return std::move(out.text);
  if (!out.parsed) {
    return Error::Wrap(out.error, "unable to create commit message template from spec");
  }
  // A successful Error tests as false, so a failure that is not about a removed field falls
  // through to the general message.
  if (Error removed = CheckRemovedTemplateField(out.error)) return removed;
  return Error::Wrap(out.error, "failed to run template from spec");
}

}  // namespace pellock::internal::source
