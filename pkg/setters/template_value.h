// A setters Result as the commit message template sees it (`.Changed`):
// the field FileChanges and the methods Changes and Objects, objects with
// APIVersion, Kind, Name, Namespace and their Get... accessors, changes with
// OldValue, NewValue and Setter.
#pragma once

#include "pkg/setters/result.h"
#include "platform/template/value.h"

namespace pkg::setters {

platform::tmpl::Value TemplateValue(const Result& result);

}  // namespace pkg::setters
