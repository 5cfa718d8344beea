/*
 * Turns a Result into nested template values: a map of files, each holding a map of objects, each
 * holding a list of changes. The helpers build the inner records and TemplateValue joins them,
 * adding the flattened views as methods. Type names such as update.Result are set by hand because
 * template errors show them to the user.
 */
#include "pkg/setters/template_value.h"

#include <fmt/format.h>

namespace pkg::setters {
namespace {

using platform::tmpl::Record;
using platform::tmpl::Value;

Value Identifier(const ObjectIdentifier& id) {
  Record r;
  r.type_name = "update.ObjectIdentifier";
  r.fields = {{"APIVersion", Value::String(id.api_version)},
              {"Kind", Value::String(id.kind)},
              {"Name", Value::String(id.name)},
              {"Namespace", Value::String(id.ns)}};
  // The printed form of the nested identity records users know.
  r.text = fmt::format("{{{{{{{} {}}} {{{} {}}}}}}}", id.api_version, id.kind, id.name, id.ns);
  // Each accessor captures its own copy of the string, since it runs during template execution,
  // when the reference id may be gone.
  r.methods["GetAPIVersion"] = [v = id.api_version] { return Value::String(v); };
  r.methods["GetKind"] = [v = id.kind] { return Value::String(v); };
  r.methods["GetName"] = [v = id.name] { return Value::String(v); };
  r.methods["GetNamespace"] = [v = id.ns] { return Value::String(v); };
  return Value::FromRecord(std::move(r));
}

Value ChangeValue(const Change& c) {
  Record r;
  r.type_name = "update.Change";
  r.fields = {{"OldValue", Value::String(c.old_value)},
              {"NewValue", Value::String(c.new_value)},
              {"Setter", Value::String(c.setter)}};
  return Value::FromRecord(std::move(r));
}

Value Objects(const ObjectChanges& objects) {
  Value::Map out;
  for (const auto& [id, changes] : objects) {
    Value::List list;
    for (const auto& c : changes) list.push_back(ChangeValue(c));
    // The key is the full identity record, so a template that ranges over the map can read fields
    // and call accessors on it.
    out.emplace(Identifier(id), Value::FromList(std::move(list)));
  }
  return Value::FromMap(std::move(out));
}

}  // namespace

Value TemplateValue(const Result& result) {
  Value::Map files;
  for (const auto& [file, objects] : result.file_changes) {
    files.emplace(Value::String(file), Objects(objects));
  }
  Record r;
  r.type_name = "update.Result";
  r.fields = {{"FileChanges", Value::FromMap(std::move(files))}};
  // The changes are computed once here and captured; each call only wraps them in a new list.
  r.methods["Changes"] = [changes = result.Changes()] {
    Value::List list;
    for (const auto& c : changes) list.push_back(ChangeValue(c));
    return Value::FromList(std::move(list));
  };
  r.methods["Objects"] = [objects = Objects(result.Objects())] { return objects; };
  return Value::FromRecord(std::move(r));
}

}  // namespace pkg::setters
