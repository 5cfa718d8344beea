// Screens a tree for files marked for image policies, as pellock does before
// parsing: `pellock_screen_bench screen DIR` prints how many files hold the
// token; `pellock_screen_bench update DIR` runs the whole policy
// application (screening, parsing the marked files, no value changed) and
// prints how many files were parsed. run.sh times both against grep.
#include <cstdio>
#include <string>

#include "pkg/setters/tree.h"
#include "pkg/setters/update.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s screen|update DIR\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], dir = argv[2];
  if (mode == "screen") {
    size_t n = 0;
    auto err = pkg::setters::ScreenTree(
        dir, pkg::setters::kScreeningToken,
        [&](pkg::setters::ScreenedFile) {
          ++n;
          return platform::core::Error();
        },
        [](const std::string&) {});
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::printf("%zu\n", n);
    return 0;
  }
  // The generated markers name bench:app, whose latest image the files
  // already hold: everything is parsed, nothing is written.
  auto out = pkg::setters::UpdateWithSetters(
      platform::log::Logger(), dir, dir,
      {pkg::setters::Policy{"bench", "app",
                            pkg::setters::PolicyImage{"registry.example/app", "1.0.0", ""}}});
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().text().c_str());
    return 1;
  }
  std::printf("%zu changed\n", out->result.file_changes.size());
  return 0;
}
