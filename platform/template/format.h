// Go's fmt printing over template values: Sprint, Sprintln and Sprintf with
// the verbs v s d q x X o O b c U e E f F g G t T and the flags "-+# 0",
// width and precision. Problems print inline as fmt does:
// "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=2)".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/template/value.h"

namespace platform::tmpl {

std::string Sprint(const std::vector<Value>& args);
std::string Sprintln(const std::vector<Value>& args);
std::string Sprintf(std::string_view format, const std::vector<Value>& args);

}  // namespace platform::tmpl
