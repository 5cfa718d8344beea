// The Go-style text template language: actions in "{{ }}" with trim markers
// "{{-" and "-}}", comments, pipelines, variables, if/else, range (maps in
// sorted key order, break/continue), with, define/template/block, and the
// built-in functions (and, or, not, len, index, slice, print, printf,
// println, eq, ne, lt, le, gt, ge, html, js, urlquery, call). Functions
// are resolved when the text is parsed, so a template that names an unknown
// function fails to parse. Error texts follow the language's own:
//   template: NAME:LINE: function "now" not defined
//   template: NAME:LINE:COL: executing "NAME" at <.Updated>: can't evaluate field Updated in type T
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/template/value.h"

namespace platform::tmpl {

// A function templates may call. Arguments arrive evaluated (no value is
// passed as nil); the argument count is checked against min/max before the
// call ("wrong number of args for NAME: want N got M"). An error is shown as
// "error calling NAME: <error>".
struct Function {
  int min_args = 0;
  int max_args = -1;  // -1: any number
  std::function<core::Result<Value>(const std::vector<Value>& args)> call;
};
using FuncMap = std::map<std::string, Function, std::less<>>;

class Template {
 public:
  // Parses `text` as the template `name` with the built-ins plus `funcs`.
  static core::Result<Template> Parse(std::string name, std::string_view text,
                                      const FuncMap& funcs = {});

  // Runs the template on `data` ("." and "$" at the start).
  core::Result<std::string> Execute(const Value& data) const;

  const std::string& name() const;

  struct Impl;

 private:
  Template() = default;  // made only by Parse
  std::shared_ptr<const Impl> impl_;
};

// The built-in functions alone; Parse adds them to every template.
const FuncMap& Builtins();

}  // namespace platform::tmpl
