/*
 * Builds the function library on the first call, letting five helpers fill one map, and hands out
 * the same map afterwards.
 */
#include "platform/template/functions.h"

#include "platform/template/convert.h"

namespace platform::tmpl {

const FuncMap& Functions() {
  static const FuncMap funcs = [] {
    FuncMap m;
    internal::AddStringFunctions(m);
    internal::AddCollectionFunctions(m);
    internal::AddValueFunctions(m);
    internal::AddEncodingFunctions(m);
    internal::AddRegexFunctions(m);
    return m;
  }();
  return funcs;
}

}  // namespace platform::tmpl
