// envsubst-eval [--strict] --vars FILE
//
// Reads a text on stdin, takes the variables from FILE (a JSON object of
// strings), prints the substituted text on stdout and exits 0; prints the
// error on stderr and exits 1. Without --strict a missing variable reads as
// the empty text.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/envsubst/envsubst.h"
#include "platform/json/json.h"

namespace {

int Usage() {
  std::cerr << "usage: envsubst-eval [--strict] --vars FILE\n";
  return 2;
}

// Reads all of stdin in large blocks: iostreams synchronised with stdio
// would take it a character at a time.
bool ReadAll(int fd, std::string& out) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool strict = false;
  std::string vars_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--strict") {
      strict = true;
    } else if (arg == "--vars" && i + 1 < argc) {
      vars_file = argv[++i];
    } else if (arg.rfind("--vars=", 0) == 0) {
      vars_file = arg.substr(7);
    } else {
      return Usage();
    }
  }
  if (vars_file.empty()) return Usage();

  std::ifstream in(vars_file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << vars_file << "\n";
    return 1;
  }
  std::map<std::string, std::string, std::less<>> vars;
  try {
    auto doc = platform::json::Json::parse(in);
    if (!doc.is_object()) throw std::runtime_error("variables must be a JSON object");
    for (auto& [k, v] : doc.items()) {
      if (!v.is_string()) throw std::runtime_error("variable " + k + " is not a string");
      vars[k] = v.get<std::string>();
    }
  } catch (const std::exception& e) {
    std::cerr << vars_file << ": " << e.what() << "\n";
    return 1;
  }

  std::string text;
  if (!ReadAll(STDIN_FILENO, text)) {
    std::cerr << "cannot read stdin: " << std::strerror(errno) << "\n";
    return 1;
  }
  auto lookup = [&](std::string_view name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it != vars.end()) return {it->second, true};
    return {"", !strict};
  };
  pkg::envsubst::EvalResult r =
      pkg::envsubst::Eval(platform::core::Context::Background(), text, lookup);
  if (r.err) {
    std::cerr << r.err.text() << "\n";
    return 1;
  }
  // The process ends here: leave the parse tree and the texts to the
  // operating system instead of freeing them one by one.
  std::_Exit(WriteAll(STDOUT_FILENO, r.text) ? 0 : 1);
}
