// The commit message: the automation's template rendered on what the run
// changed. Rendering is deterministic: the template language offers no
// function that reads the clock, randomness, the environment or the network.
#pragma once

#include <map>
#include <string>

#include "pellock/internal/policy/policy.h"

namespace pellock::internal::source {

using platform::core::Error;
using platform::core::Result;

inline constexpr const char* kDefaultMessage = "Update from image update automation";

struct TemplateData {
  std::string automation_namespace;
  std::string automation_name;
  const policy::ApplyResult* changed = nullptr;
  std::map<std::string, std::string> values;
};

// A template that reads a field the data no longer has.
struct RemovedTemplateFieldError : platform::core::ErrorDetail {
  std::string field;
};
// Matches every RemovedTemplateFieldError (test with Error::Find or Is).
const Error& ErrRemovedTemplateField();
Error NewRemovedTemplateFieldError(const std::string& field);
// The removed-field error an execution error stands for, or success.
Error CheckRemovedTemplateField(const Error& execution_error);

// The message from `tmpl` (the default message when empty).
Result<std::string> TemplateMsg(const std::string& tmpl, const TemplateData& data);

// The template engine behind TemplateMsg (template_engine.cc). Parse
// failures and execution failures are told apart by `parsed`.
struct RenderOutcome {
  std::string text;
  Error error;
  bool parsed = true;
};
RenderOutcome RenderTemplate(const std::string& name, const std::string& tmpl,
                             const TemplateData& data);

}  // namespace pellock::internal::source
