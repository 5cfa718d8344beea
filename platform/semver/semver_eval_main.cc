// Reads "constraint<TAB>version" lines and prints, per line, whether the
// version satisfies the constraint (or the lower-cased error), for comparing
// with another implementation of the same dialect.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>

#include "platform/semver/constraint.h"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

int main() {
  using platform::semver::Constraints;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t tab = line.find('\t');
    std::string constraint = line.substr(0, tab);
    std::string version = tab == std::string::npos ? "" : line.substr(tab + 1);
    auto c = Constraints::Parse(constraint);
    if (!c) {
      std::cout << "constraint error: " << Lower(c.error().text()) << "\n";
      continue;
    }
    auto v = platform::semver::ParseLenient(version);
    if (!v) {
      std::cout << "version error: " << Lower(v.error().text()) << "\n";
      continue;
    }
    std::cout << (c->Check(*v) ? "true " : "false ") << v->String() << "\n";
  }
  return 0;
}
