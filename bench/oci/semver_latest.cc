// Prints the highest semantic version among the tags on standard input (one
// a line) that satisfies the constraint: the timed side of run.sh's
// comparison with `sort -V | tail -1`.
//   semver_latest '>=0' < tags.txt
#include <iostream>
#include <optional>
#include <string>

#include "platform/semver/constraint.h"

int main(int argc, char** argv) {
  auto constraint = platform::semver::Constraints::Parse(argc > 1 ? argv[1] : "*");
  if (!constraint) {
    std::cerr << constraint.error().text() << "\n";
    return 2;
  }
  std::optional<platform::semver::Version> best;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = platform::semver::ParseVersion(line);
    if (!v || !constraint->Check(*v)) continue;
    if (!best || platform::semver::Compare(*v, *best) > 0) best = std::move(*v);
  }
  if (!best) {
    std::cerr << "unable to determine latest version from provided list\n";
    return 1;
  }
  std::cout << best->original << "\n";
  return 0;
}
