// The commit message template runs in the Go-style template language with
// the deterministic function library.
#include "pellock/internal/source/message.h"
#include "pkg/setters/template_value.h"
#include "platform/template/functions.h"

namespace pellock::internal::source {

namespace tmpl = platform::tmpl;

namespace {

// Builds the root value that a template's dot refers to, with the fields AutomationObject, Changed
// and Values. For namespace "apps" and name "web" the object's text is "apps/web".
tmpl::Value Data(const TemplateData& data) {
  tmpl::Record object;
  object.type_name = "types.NamespacedName";
  object.fields = {{"Namespace", tmpl::Value::String(data.automation_namespace)},
                   {"Name", tmpl::Value::String(data.automation_name)}};
  object.text = data.automation_namespace + "/" + data.automation_name;
  tmpl::Record root;
  root.type_name = "source.TemplateData";
  // A null data.changed still produces a Changed field, built from an empty argument, so the root
  // has the same three field names on each render.
  root.fields = {{"AutomationObject", tmpl::Value::FromRecord(std::move(object))},
                 {"Changed", data.changed != nullptr ? pkg::setters::TemplateValue(*data.changed)
                                                     : pkg::setters::TemplateValue({})},
                 {"Values", tmpl::Value::FromStringMap(data.values)}};
  return tmpl::Value::FromRecord(std::move(root));
}

}  // namespace

RenderOutcome RenderTemplate(const std::string& name, const std::string& text,
                             const TemplateData& data) {
  auto parsed = tmpl::Template::Parse(name, text, tmpl::Functions());
  // The third field of the outcome tells the two failures apart: it is false when the text does
  // not parse, and true once parsing has succeeded, even if execution then fails.
  if (!parsed.ok()) return {"", parsed.error(), false};
  auto out = parsed->Execute(Data(data));
  if (!out.ok()) return {"", out.error(), true};
  return {std::move(*out), Error(), true};
}

}  // namespace pellock::internal::source
