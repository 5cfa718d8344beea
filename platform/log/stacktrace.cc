/*
 * Turns the calling thread's return addresses into text: backtrace fills a fixed array of at most
 * 64 frames, and dladdr then maps each address to its object and symbol.
 */
#include "platform/log/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace platform::log {

std::string CaptureStack(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::string out;
  // Index 0 is this function's own frame, so skip = 0 starts at the direct caller.
  for (int i = skip + 1; i < n; ++i) {
    Dl_info info{};
    std::string function = "?";
    std::string where = fmt::format("{}", frames[i]);
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
        // Demangling fails for plain C symbols, which are then printed as they stand.
        function = status == 0 && demangled ? demangled.get() : info.dli_sname;
      }
      if (info.dli_fname != nullptr) {
        where = fmt::format(
            "{}+{:#x}", info.dli_fname,
            reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
    }
    if (!out.empty()) out += '\n';
    out += function;
    out += "\n\t";
    out += where;
  }
  return out;
}

}  // namespace platform::log
