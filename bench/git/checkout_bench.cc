// The git client against the git program on the same loopback server: a
// shallow checkout of a 10,000-file repository against "git clone --depth 1
// --single-branch", the unchanged-remote short cut against "git ls-remote",
// and the semantic-version checkout of a repository with 10,000 tags. Prints
// the median of five runs of each and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/core/strings.h"
#include "platform/git/client.h"
#include "platform/git/testing/git_server.h"
#include "platform/process/process.h"

namespace git = platform::git;
namespace fs = std::filesystem;
using git::testing::Sh;

namespace {

// Passes the run number, 0 to 4, to the callback. After sorting, index 2 is the middle value, so
// one slow first run does not shift the result: 90, 50, 52, 51 and 49 ms give 51.
double MedianMs(const std::function<void(int)>& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run(i);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

// Ends the whole program with status 1, so no figure is printed when a step has failed.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// The arguments go to git as a list without a shell, so they need no quoting. There must be at
// least one, because the failure message reads the first.
void RunGit(const std::vector<std::string>& args) {
  platform::process::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = platform::process::Run(platform::core::Context::Background(), cmd);
  Must(out.ok() && out->Succeeded(), "git " + args.front());
}

// An empty string leaves a choice unset: callers give either a branch or a version range, and a
// last commit only for the unchanged-remote case.
git::CloneConfig Config(std::string branch, std::string semver, bool shallow, std::string last) {
  git::CloneConfig c;
  c.branch = std::move(branch);
  c.semver = std::move(semver);
  c.shallow_clone = shallow;
  c.last_observed_commit = std::move(last);
  return c;
}

}  // namespace

int main() {
  git::testing::GitServer server("u", "p", "t");
  std::string root = server.root();
  std::string big = server.CreateRepository("big");
  std::string tags = server.CreateRepository("tags");
  // 100 directories of 100 files make the 10,000. Each file holds its own path, so no two share a
  // blob and the checkout has to transfer them all.
  Sh(root,
     "git init -q --initial-branch=main seed && cd seed && "
     "for d in $(seq 0 99); do mkdir d$d; for f in $(seq 0 99); do "
     "printf 'file %s/%s\\n' $d $f > d$d/f$f.yaml; done; done && "
     "git add -A && git -c user.name=B -c user.email=b@example.com commit -qm big && "
     "git push -q '" +
         big + "' main");
  // The tags are written straight into the served repository by a single update-ref, not by 10,000
  // git processes. They run from v1.0.1 (i = 1) to v1.100.0 (i = 10000) and all point at the one
  // commit, so choosing the tag outweighs the checkout.
  Sh(root,
     "git init -q --initial-branch=main tagseed && cd tagseed && "
     "echo x > x && git add -A && git -c user.name=B -c user.email=b@example.com commit -qm one && "
     "git push -q '" +
         tags + "' main && head=$(git rev-parse HEAD) && cd '" + tags +
         "' && for i in $(seq 1 10000); do echo \"create refs/tags/v1.$((i / 100)).$((i % 100)) "
         "$head\"; done | git update-ref --stdin");
  const std::string big_url = server.URL("anon", "big");
  const std::string tags_url = server.URL("anon", "tags");
  auto ctx = platform::core::Context::Background();
  int n = 0;
  // Gives each run a directory of its own that does not exist yet. It is called inside the timed
  // part on both sides, so its small cost falls on both.
  auto fresh = [&] {
    std::string dir = root + "/w" + std::to_string(n++);
    fs::remove_all(dir);
    return dir;
  };

  // Creating the client is timed too, as the git side includes starting its process.
  double ours_clone = MedianMs([&](int) {
    auto c = git::gitdriver::Client::New(fresh(), git::AuthOptions{.transport = "http"});
    Must(c.ok(), "client");
    auto got = (*c)->Clone(ctx, big_url, Config("main", "", true, ""));
    Must(got.ok(), "shallow clone: " + platform::core::ToString(got.error()));
  });
  double git_clone = MedianMs([&](int) {
    RunGit(
        {"clone", "-q", "--depth", "1", "--single-branch", "--branch", "main", big_url, fresh()});
  });

  // The output of rev-parse ends in a newline, which has to go before the hash becomes part of the
  // revision string.
  std::string head =
      std::string(platform::core::TrimSpace(Sh(big, "git rev-parse refs/heads/main")));
  std::string last = "main@sha1:" + head;
  double ours_cut = MedianMs([&](int) {
    auto c = git::gitdriver::Client::New(fresh(), git::AuthOptions{.transport = "http"});
    auto got = (*c)->Clone(ctx, big_url, Config("main", "", false, last));
    // A result without a repository shows that the short cut was taken. Without this check a full
    // clone could be timed in its place.
    Must(got.ok() && got->has_value() && !(*c)->has_repository(), "short cut");
  });
  double git_ls = MedianMs([&](int) { RunGit({"ls-remote", big_url, "refs/heads/main"}); });

  double ours_semver = MedianMs([&](int) {
    auto c = git::gitdriver::Client::New(fresh(), git::AuthOptions{.transport = "http"});
    // The range matches the 1,000 tags from v1.50.0 (i = 5000) to v1.59.99 (i = 5999), and the
    // highest must win.
    auto got = (*c)->Clone(ctx, tags_url, Config("", ">=1.50.0 <1.60.0", true, ""));
    Must(got.ok() && (*got)->reference == "refs/tags/v1.59.99",
         "semver: " + platform::core::ToString(got.error()));
  });

  std::printf(
      "shallow checkout, 10,000 files: ours %.1f ms, git clone --depth 1 %.1f ms, "
      "ratio %.2f (goal <= 1.2)\n",
      ours_clone, git_clone, ours_clone / git_clone);
  std::printf("unchanged remote: ours %.1f ms, git ls-remote %.1f ms, ratio %.2f (goal <= 1.2)\n",
              ours_cut, git_ls, ours_cut / git_ls);
  std::printf("semver checkout over 10,000 tags: ours %.1f ms (goal < 1000 ms)\n", ours_semver);
  return 0;
}
