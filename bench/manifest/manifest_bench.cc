// Benchmarks of manifest building, each against the tool a user would run:
//
//   bench_manifest pipeline [resources] [runs]
//       fetch -> extract -> generate -> build -> substitute of an overlay with
//       N resources, against `curl | tar xz && kubectl kustomize`.
//   bench_manifest untar [megabytes] [runs]
//       extraction of a tar.gz, against `tar xzf`.
//   bench_manifest small [runs]
//       the confined build's own cost on a one-resource tree.
//   bench_manifest envsubst [megabytes] [runs]
//       substitution of a YAML stream, against GNU envsubst.
//
// Prints one line per measurement and the ratio ours/theirs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "pkg/envsubst/envsubst.h"
#include "pkg/http/fetch/fetch.h"
#include "pkg/kustomize/build.h"
#include "pkg/kustomize/generator.h"
#include "pkg/kustomize/substitute.h"
#include "pkg/tar/tar.h"
#include "pkg/tar/writer.h"
#include "platform/digest/digest.h"
#include "platform/http/server/server.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using platform::core::Context;
using platform::core::Error;
using platform::json::Json;

namespace {

// Builds test data in a temporary location, then times our code and outside tools on the same
// input. main picks one of four measurements, and each hands two callables to Compare, which
// alternates them and returns a median for each side. Seconds does the timing, both for Compare
// and for the single phases inside the pipeline. Outside programs run through Tool; a failure that
// Tool or Check sees ends the process before a result is printed. Where a ratio is printed, a
// value below 1 means our side was faster.
double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3. No values give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median wall times of the two sides, run alternately `runs` times each
// after one warm-up of each, so both meet the same caches and machine load.
// `between` runs after every timed run (clean-up), untimed.
std::pair<double, double> Compare(
    int runs, const std::function<void()>& ours, const std::function<void()>& theirs,
    const std::function<void()>& between = [] {}) {
  ours();
  between();
  theirs();
  between();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(Seconds(ours));
    between();
    b.push_back(Seconds(theirs));
    between();
  }
  return {Median(a), Median(b)};
}

// A program built beside this one, by its path under the build directory.
std::string Built(const std::string& rel) {
  // Goes up two directories from the folder of the executable: /b/bench/manifest/tool with rel
  // pkg/x becomes /b/pkg/x. This holds only while the program sits two levels below the build
  // directory.
  return (fs::canonical("/proc/self/exe").parent_path() / "../.." / rel).lexically_normal();
}

// Does nothing for an empty error; otherwise it names the failed step and ends the process with
// status 1, so callers need no error path of their own.
void Check(const Error& e, const char* what) {
  if (e) {
    std::cerr << what << ": " << e.text() << "\n";
    std::exit(1);
  }
}

// Runs an outside tool and returns its standard output; exits on failure.
std::string Tool(std::vector<std::string> argv, std::string input = "",
                 std::vector<std::string> env = {}) {
  platform::process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.input = std::move(input);
  // Extra variables are laid over the current environment rather than replacing it.
  if (!env.empty()) {
    cmd.env = platform::process::MergeEnvironment(platform::process::CurrentEnvironment(), env);
  }
  auto run = platform::process::Run(platform::core::Context::Background(), cmd);
  if (!run.ok() || !run->Succeeded()) {
    std::cerr << "command failed: " << cmd.argv[0] << ": "
              << (run.ok() ? run->err : run.error().text()) << "\n";
    std::exit(1);
  }
  return run->out;
}

// Packs a directory into a tar.gz file (sorted entries, zero times).
void Pack(const fs::path& dir, const fs::path& out, int level) {
  std::ofstream f(out, std::ios::binary);
  // Data flows from the tar writer through the gzip sink into the file, so f is declared first and
  // destroyed last.
  pkg::tar::GzipSink gz(
      [&](std::string_view d) {
        f.write(d.data(), static_cast<std::streamsize>(d.size()));
        return Error();
      },
      level);
  pkg::tar::Writer w(gz.AsSink());
  // Directory iteration has no fixed order, so the paths are collected and sorted before packing.
  // Only regular files get an entry; directories show up just as part of the names.
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    pkg::tar::Header h;
    // Names are relative to dir, so the tree unpacks directly under the target directory:
    // src/base/x becomes base/x.
    h.name = fs::relative(p, dir).string();
    h.mode = 0644;
    h.size = static_cast<int64_t>(data.size());
    Check(w.WriteHeader(h), "tar header");
    Check(w.Write(data), "tar data");
  }
  // The tar writer closes first, as whatever it still emits must pass through the gzip stream
  // before that is finished.
  Check(w.Close(), "tar close");
  Check(gz.Close(), "gzip close");
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers every lookup with not found. The pipeline gives its variable inline, so substitution has
// no cluster object to fetch.
class NoObjects : public pkg::kustomize::ObjectReader {
 public:
  platform::core::Result<Json> Get(const Context&, std::string_view, const std::string&,
                                   const std::string& n) override {
    return Error::New(n + " not found", platform::core::ErrorKind::kNotFound);
  }
};

int Pipeline(int resources, int runs) {
  const fs::path work = fs::temp_directory_path() / ("bench-pipeline-" + std::to_string(getpid()));
  fs::remove_all(work);
  const fs::path src = work / "src";
  fs::create_directories(src / "base");
  fs::create_directories(src / "overlay");
  {
    // k lives only in this block, so the resource list is flushed and closed before Pack reads it.
    std::ofstream k(src / "base/kustomization.yaml");
    k << "resources:\n";
    for (int i = 0; i < resources; ++i) {
      const std::string name = "cm-" + std::to_string(i) + ".yaml";
      k << "- " << name << "\n";
      // On our side ${ENV} becomes prod from the substitute map below, while N is not set there
      // and so ${N:=3} falls back to 3.
      std::ofstream(src / "base" / name)
          << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" << i
          << "\ndata:\n  env: ${ENV}\n  replicas: \"${N:=3}\"\n  index: \"" << i << "\"\n";
    }
    std::ofstream(src / "overlay/kustomization.yaml")
        << "resources:\n- ../base\nnamePrefix: prod-\nnamespace: apps\n";
  }
  const fs::path archive = work / "art.tgz";
  Pack(src, archive, 6);
  const std::string body = ReadAll(archive);
  const std::string digest = "sha256:" + platform::digest::Sha256(body);
  // The handler sends the archive for any request. It captures body by reference, so body must
  // outlive the server.
  auto server = platform::http::server::Server::Start(
      {}, [&](platform::http::server::Request&, platform::http::server::ResponseWriter& w) {
        platform::http::server::Response r;
        r.body = body;
        (void)w.Send(r);
      });
  if (!server.ok()) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/art.tgz";
  Json ks = Json::parse(R"({"metadata":{"name":"k","namespace":"apps"},
    "spec":{"targetNamespace":"apps","postBuild":{"substitute":{"ENV":"prod"}}}})");

  // Counts over both sides, so each run gets a directory name of its own.
  int run = 0;
  double fetch_t = 0, gen_t = 0, build_t = 0, subst_t = 0;
  auto ours = [&] {
    const fs::path dir = work / ("ours-" + std::to_string(run++));
    fs::create_directories(dir);
    auto f = pkg::http::fetch::ArchiveFetcher::New(
        {pkg::http::fetch::WithRetries(0), pkg::http::fetch::WithMaxDownloadSize(-1),
         pkg::http::fetch::WithUntar({pkg::tar::WithMaxUntarSize(-1)})});
    // The phases are timed inside a run that Compare times as a whole; making and removing the
    // directory counts towards the whole run but towards no phase.
    fetch_t += Seconds([&] {
      Check(f->FetchWithContext(Context::Background(), url, digest, dir.string()), "fetch");
    });
    gen_t += Seconds([&] {
      auto g = pkg::kustomize::Generator::NewGenerator(dir.string(), ks);
      Check(g.WriteFile((dir / "overlay").string()).second, "generate");
    });
    // Starts as an error only because it has to exist outside the timed lambda that assigns it and
    // is read after it.
    platform::core::Result<pkg::kustomize::BuiltResources> built = Error::New("not built");
    build_t += Seconds([&] {
      built = pkg::kustomize::SecureBuild(Context::Background(), dir.string(),
                                          (dir / "overlay").string(), false);
    });
    Check(built.error(), "build");
    NoObjects reader;
    subst_t += Seconds([&] {
      for (auto& r : built->items()) {
        auto s = pkg::kustomize::SubstituteVariables(Context::Background(), reader, ks, r);
        Check(s.error(), "substitute");
        r = **s;
      }
    });
    // Guards against timing an incomplete build: 1000 resources in must give 1000 out.
    if (built->items().size() != static_cast<size_t>(resources)) {
      std::cerr << "built " << built->items().size() << " resources\n";
      std::exit(1);
    }
    fs::remove_all(dir);
  };
  auto theirs = [&] {
    const fs::path dir = work / ("theirs-" + std::to_string(run++));
    fs::create_directories(dir);
    // The inner call finishes first, and its whole output is then passed to the outer tool as
    // input, so the stages run one after another and not as a live pipe.
    Tool({"tar", "xz", "-C", dir.string()}, Tool({"curl", "-sf", url}));
    Tool({"envsubst"}, Tool({"kubectl", "kustomize", "--load-restrictor=LoadRestrictionsNone",
                             "--reorder=none", (dir / "overlay").string()}));
    fs::remove_all(dir);
  };
  auto [a, b] = Compare(runs, ours, theirs);
  // With runs = 3 the sums cover four calls and are divided by 4. The phases are averages while a
  // and b are medians without the warm-up, so they need not add up to a.
  const int timed = runs + 1;  // the phase sums include the warm-up
  std::printf(
      "pipeline %d resources: ours %.3f s (fetch+extract %.3f, generate %.3f, build %.3f, "
      "substitute %.3f; averages), curl|tar|kubectl kustomize|envsubst %.3f s (medians of %d "
      "alternating runs), ratio %.3f\n",
      resources, a, fetch_t / timed, gen_t / timed, build_t / timed, subst_t / timed, b, runs,
      a / b);
  (*server)->Stop();
  fs::remove_all(work);
  return 0;
}

// The wrapper's own cost on a tiny tree: sandbox, pipes, output reading.
int SmallBuild(int runs) {
  const fs::path work = fs::temp_directory_path() / ("bench-small-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "app");
  std::ofstream(work / "app/kustomization.yaml") << "resources:\n- cm.yaml\n";
  std::ofstream(work / "app/cm.yaml") << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n";
  auto [a, b] = Compare(
      runs,
      [&] {
        auto r = pkg::kustomize::SecureBuild(Context::Background(), work.string(),
                                             (work / "app").string(), false);
        Check(r.error(), "build");
      },
      [&] {
        Tool({"kubectl", "kustomize", "--load-restrictor=LoadRestrictionsNone", "--reorder=none",
              (work / "app").string()});
      });
  // Both sides build the same directory, so the difference is taken as the wrapper's share: 50 ms
  // against 45 ms prints 5.0. It is negative when our side is faster.
  std::printf("small build: ours %.1f ms, kubectl kustomize %.1f ms, wrapper overhead %.1f ms\n",
              a * 1000, b * 1000, (a - b) * 1000);
  fs::remove_all(work);
  return 0;
}

int Untar(int megabytes, int runs) {
  const fs::path work = fs::temp_directory_path() / ("bench-untar-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "src");
  // The fixed seed gives the same file contents in every run.
  std::mt19937_64 rng(42);
  const int files = megabytes * 10;  // 100 KiB each
  for (int i = 0; i < files; ++i) {
    std::string data(100 * 1024, '\0');
    // Half random, half text: gzip compresses it about 2:1.
    for (size_t j = 0; j < data.size(); j += 8) {
      uint64_t v = rng();
      for (int k = 0; k < 8 && j + k < data.size(); ++k) {
        // Blocks of 4096 bytes alternate: even ones take raw random bytes, odd ones letters from a
        // to z. A file of 102,400 bytes has 25 blocks, 13 raw and 12 text.
        data[j + k] = (j / 4096) % 2 ? static_cast<char>('a' + (v >> (k * 8)) % 26)
                                     : static_cast<char>(v >> (k * 8));
      }
    }
    // Spreads the files over 50 directories: f57 lands in d7.
    const fs::path p = work / "src" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  const fs::path archive = work / "a.tgz";
  Pack(work / "src", archive, 1);
  fs::remove_all(work / "src");
  int run = 0;
  auto ours = [&] {
    const fs::path dir = work / ("o" + std::to_string(run++));
    FILE* f = std::fopen(archive.c_str(), "rb");
    pkg::tar::FdSource src(fileno(f));
    Check(pkg::tar::Untar(src, dir.string(), {pkg::tar::WithMaxUntarSize(-1)}), "untar");
    std::fclose(f);
  };
  auto theirs = [&] {
    const fs::path dir = work / ("t" + std::to_string(run++));
    fs::create_directories(dir);
    Tool({"tar", "xzf", archive.string(), "-C", dir.string()});
  };
  // Deletes the extracted trees but keeps the archive that the next run reads. Compare calls it
  // outside the timing, so unlike in the pipeline, removal is not part of the result.
  auto clean = [&] {
    for (auto& e : fs::directory_iterator(work)) {
      if (e.path() != archive) fs::remove_all(e.path());
    }
  };
  auto [a, b] = Compare(runs, ours, theirs, clean);
  std::printf(
      "untar %d MB (%zu MB compressed, %d files): ours %.3f s, tar xzf %.3f s, ratio %.3f\n",
      megabytes, static_cast<size_t>(fs::file_size(archive) >> 20), files, a, b, a / b);
  fs::remove_all(work);
  return 0;
}

int Envsubst(int megabytes, int runs) {
  // Grows by whole documents until the size is reached, so 10 gives at least 10,485,760 bytes and
  // no document is cut.
  std::string text;
  const std::string doc =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: app-${ENV}\n  namespace: ${NS}\n"
      "data:\n  url: https://${HOST}/api\n  replicas: \"${N}\"\n  plain: some text without "
      "variables\n"
      "  more: a longer line of text that carries no expression at all, as most lines do\n---\n";
  while (text.size() < static_cast<size_t>(megabytes) << 20) text += doc;
  const fs::path in = fs::temp_directory_path() / ("bench-envsubst-" + std::to_string(getpid()));
  std::ofstream(in) << text;
  // Whole processes on both sides, reading the same file on standard input.
  const fs::path vars = in.string() + ".vars.json";
  // Holds the same four values that the other side gets through its environment.
  std::ofstream(vars) << R"({"ENV":"prod","NS":"apps","HOST":"example.org","N":"3"})";
  const std::string input = ReadAll(in);
  size_t out_size = 0;
  auto [a, b] = Compare(
      runs,
      [&] {
        out_size =
            Tool({Built("pkg/envsubst/envsubst-eval"), "--vars", vars.string()}, input).size();
      },
      [&] {
        Tool({"envsubst"}, input, {"ENV=prod", "NS=apps", "HOST=example.org", "N=3"});
      });
  std::printf(
      "envsubst %d MB: envsubst-eval %.3f s (%.0f MB/s, %zu bytes out), GNU envsubst %.3f s, "
      "ratio %.3f (processes, medians)\n",
      megabytes, a, megabytes / a, out_size, b, a / b);
  fs::remove(in);
  fs::remove(vars);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  // Gives the default when the argument is absent; text that is not a number becomes 0.
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  if (what == "pipeline") return Pipeline(arg(2, 1000), arg(3, 3));
  if (what == "untar") return Untar(arg(2, 200), arg(3, 3));
  // The tree has a fixed size here, so the first number is the run count.
  if (what == "small") return SmallBuild(arg(2, 20));
  if (what == "envsubst") return Envsubst(arg(2, 10), arg(3, 5));
  std::cerr << "usage: bench_manifest pipeline|untar|small|envsubst [size] [runs]\n";
  return 2;
}
