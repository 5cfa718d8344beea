/*
 * Builds a kustomization by running the kubectl binary as a confined child process and turns its
 * output into objects. SecureBuild drives the work: it checks the paths, scans the tree for remote
 * references unless these are allowed, resolves the binary and waits for the one build slot of the
 * process. It then makes a temporary directory, sets up environment and confinement, and runs the
 * engine. Standard output goes through ParseBuildOutput, which keeps each document both parsed and
 * as its original text; after a failed run EngineFailure reduces standard error to one error.
 * Messages from the engine have their URLs redacted before they reach the caller.
 */
#include "pkg/kustomize/build.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "pkg/kustomize/filesys/filesys.h"
#include "pkg/kustomize/generator.h"
#include "pkg/kustomize/sandbox.h"
#include "platform/core/files.h"
#include "platform/core/os_error.h"
#include "platform/core/strings.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"
#include "platform/process/process.h"
#include "platform/yaml/yaml.h"

namespace pkg::kustomize {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

namespace {

// Builds of one process run one at a time. The slot is a flag under a plain
// mutex rather than a std::timed_mutex: a timed lock is taken through
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept, so it
// reports every release of one as an unlock of an unlocked mutex.
class BuildSlot {
 public:
  // Waits until no other build holds the slot; false when ctx ends first.
  bool Acquire(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    // The end of ctx does not signal free_, so the wait is cut into 50 ms steps and ctx is looked
    // at between them; a cancelled caller leaves within about that time. Looping on busy_ also
    // covers spurious wakeups. A free slot is taken without looking at ctx.
    while (busy_) {
      if (ctx.Done()) return false;
      free_.wait_for(lock, std::chrono::milliseconds(50));
    }
    busy_ = true;
    return true;
  }

  // The flag is cleared under the mutex, but the notification follows after unlocking, so the
  // woken thread need not block on mu_ again. One waiter is enough to wake, as only one can take
  // the slot.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  // Guarded by mu_. The mutex is held just while this flag is read or changed, not for the length
  // of a build.
  bool busy_ = false;
};

// The function-local static is created on first use, which C++ makes thread-safe, and gives all
// callers in the process the same slot.
BuildSlot& TheBuildSlot() {
  static BuildSlot slot;
  return slot;
}

std::string GroupOf(const Json& o) {
  return platform::kube::SplitAPIVersion(o.value("apiVersion", "")).first;
}

// The key under which two objects count as the same, for example "apps|Deployment|prod|web". The
// version is left out, so objects that differ only in it match. A missing namespace stays empty
// and is not equal to an explicit "default".
std::string Identity(const Json& o) {
  const Json meta = o.value("metadata", Json::object());
  return GroupOf(o) + "|" + o.value("kind", "") + "|" + meta.value("namespace", "") + "|" +
         meta.value("name", "");
}

// A name with a slash is resolved directly, another one is searched along PATH, where the first
// executable match wins. Both ways end in realpath, so the confinement rules, the once-per-binary
// check and the command line name the real file and not a symbolic link to it.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    char buf[PATH_MAX];
    if (::realpath(name.c_str(), buf) == nullptr) return Error::Format("{}: not found", name);
    return std::string(buf);
  }
  const char* path = std::getenv("PATH");
  // An empty PATH entry means the current directory, by shell convention, hence the "." in its
  // place. With PATH unset, a short built-in list is searched.
  for (const auto& dir : platform::core::Split(path ? path : "/usr/bin:/bin", ":")) {
    const std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) {
      char buf[PATH_MAX];
      if (::realpath(p.c_str(), buf) != nullptr) return std::string(buf);
    }
  }
  return Error::Format("exec: \"{}\": executable file not found in $PATH", name);
}

bool LooksRemote(std::string_view entry) {
  // Absolute paths and empty entries are not judged remote by this test. The search for a scheme
  // separator afterwards covers entries that pass as local here.
  if (!IsLocalRelativePath(entry) && !entry.empty() && entry[0] != '/') return true;
  return entry.find("://") != std::string_view::npos;
}

// Keys whose texts the engine loads as files, directories or repositories,
// wherever they appear in a kustomization or a plugin configuration
// (patches[].path, generator files and envs, openapi.path, ...).
bool IsReferenceKey(std::string_view key) {
  // The set holds views of string literals, which live as long as the program, so a static set of
  // string_view cannot dangle.
  static const std::set<std::string_view> kKeys = {
      "resources",  "bases",          "components",
      "crds",       "generators",     "transformers",
      "validators", "configurations", "patchesStrategicMerge",
      "path",       "files",          "envs",
      "env"};
  return kKeys.count(key) > 0;
}

// Keys whose entries may be plugin configurations, inline or in a file.
bool IsPluginKey(std::string_view key) {
  return key == "generators" || key == "transformers" || key == "validators";
}

// Finds a remote reference in a kustomization (or plugin configuration)
// read from `dir`; `from` names the file for the message.
class RemoteFinder {
 public:
  RemoteFinder(const std::string& root, filesys::FileSystem& disk) : root_(root), disk_(disk) {}

  // Walks the tree depth first and stops at the first remote reference; an empty Error means none
  // was found. A reference key goes to CheckEntries for its texts, and its value is then still
  // descended into, which is how the path inside a patches entry is reached.
  Error Check(const Json& node, const std::string& dir, const std::string& from, int depth = 0) {
    if (depth > kMaxDepth) return Error();
    if (node.is_array()) {
      for (const auto& e : node) {
        if (Error err = Check(e, dir, from, depth + 1)) return err;
      }
      return Error();
    }
    if (!node.is_object()) return Error();
    for (const auto& [key, value] : node.items()) {
      if (key == "patch" || key == "literals") continue;  // content, not references
      if (IsReferenceKey(key)) {
        if (Error err = CheckEntries(key, value, dir, from, depth)) return err;
      }
      if (value.is_structured()) {
        if (Error err = Check(value, dir, from, depth + 1)) return err;
      }
    }
    return Error();
  }

 private:
  // The depth is handed on through CheckDocuments as well, so this bound also ends the recursion
  // when plugin configuration files name themselves or each other.
  static constexpr int kMaxDepth = 64;

  Error CheckEntries(std::string_view key, const Json& value, const std::string& dir,
                     const std::string& from, int depth) {
    // A single value is wrapped into a list of one, so "path: a.yaml" and "files: [a.yaml]" take
    // the same loop.
    const Json list = value.is_array() ? value : Json::array({value});
    for (const auto& e : list) {
      // Entries that are objects are left to the descent in Check, which knows their keys.
      if (!e.is_string()) continue;
      const std::string text = e.get<std::string>();
      if (text.find('\n') != std::string::npos) {
        // An inline plugin configuration: its own references count. Inline
        // patches are content.
        if (IsPluginKey(key)) {
          if (Error err = CheckDocuments(text, dir, from, depth)) return err;
        }
        continue;
      }
      if (LooksRemote(text)) {
        return Error::Format(
            "remote resource '{}' is not allowed: remote bases are disabled (in {})",
            platform::http::RedactURL(text), from);
      }
      if (IsPluginKey(key)) {
        // A local plugin configuration file; directories are kustomizations
        // of the tree, checked on their own.
        const std::string path = filesys::AbsClean(dir + "/" + text);
        // IsSecurePath returns an error for a path outside the root, so a true value here means
        // the file is not opened by this scan.
        if (filesys::IsSecurePath(root_, path, {}) || disk_.IsDir(path)) continue;
        auto content = disk_.ReadFile(path);
        if (!content.ok()) continue;  // the engine reports it
        // References inside the configuration are resolved from the directory of that file, not
        // from the kustomization that named it: /a/b/gen.yaml gives /a/b.
        const std::string child_dir = path.substr(0, path.find_last_of('/'));
        if (Error err = CheckDocuments(*content, child_dir, path, depth)) return err;
      }
    }
    return Error();
  }

  Error CheckDocuments(const std::string& text, const std::string& dir, const std::string& from,
                       int depth) {
    // One text may hold several YAML documents, and a reference in a later one counts as much as
    // in the first.
    auto docs = platform::yaml::ParseDocuments(text);
    if (!docs.ok()) return Error();  // the engine reports it
    for (const auto& d : *docs) {
      if (Error err = Check(d, dir, from, depth + 1)) return err;
    }
    return Error();
  }

  // Both members are references, so the root string and the file system must outlive the finder.
  // In RefuseRemoteResources they do, as all of them live until the walk has returned.
  const std::string& root_;
  filesys::FileSystem& disk_;
};

// Every kustomization file of the tree, checked for remote references.
Error RefuseRemoteResources(const std::string& root) {
  auto disk = filesys::MakeFsOnDisk();
  RemoteFinder finder(root, *disk);
  return disk->Walk(
      root, [&](const std::string& path, const filesys::WalkInfo& info, const Error& err) -> Error {
        if (err || info.is_dir) return Error();
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
        // taken as the name.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        bool is_kustomization = false;
        for (auto n : kKustomizationFileNames) is_kustomization |= name == n;
        if (!is_kustomization) return Error();
        auto text = disk->ReadFile(path);
        if (!text.ok()) return Error();
        // Read as the engine reads it: a later key replaces an earlier one.
        auto doc = platform::yaml::Parse(*text, {.last_duplicate_key_wins = true});
        if (!doc.ok() || !doc->is_object()) return Error();  // the engine reports it
        return finder.Check(*doc, path.substr(0, path.find_last_of('/')), path);
      });
}

// Undoes the escapes of a Go quoted string, given the text between the quotes. Just the five
// escapes below are translated; another one, such as \x1b, stays as written. A lone backslash at
// the end is copied.
std::string GoUnquote(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out.push_back(q[i]);
      continue;
    }
    // Advancing past the escaped character keeps it from being read again: two backslashes
    // followed by n give one backslash and the letter n, not a line break.
    const char c = q[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(c);
        break;
    }
  }
  return out;
}

// Rewrites "open P: permission denied" for a P outside the root into the
// constraint text the confined file system gives for it.
std::string MapConfinement(std::string msg, const std::string& root) {
  // The outer group captures the whole phrase to be replaced, the inner one the absolute path,
  // which ends at the first colon or line break.
  static const RE2 kDenied(
      R"(((?:open|lstat|stat) (/[^:\n]*): (?:permission denied|no such file or directory)))");
  std::string out;
  // A view into msg, as are the matches below, so msg must stay unchanged until the loop is done.
  std::string_view rest(msg);
  re2::StringPiece whole, path;
  while (RE2::PartialMatch(rest, kDenied, &whole, &path)) {
    out += rest.substr(0, static_cast<size_t>(whole.data() - rest.data()));
    const std::string p(path);
    Error check = filesys::IsSecurePath(root, p, {});
    // An error from IsSecurePath means the path lies outside the root, and the phrase is replaced.
    // A path inside the root keeps its text, since there the file is really missing or unreadable.
    out += check ? filesys::NewConstraintError("read", p, check).text() : std::string(whole);
    rest = rest.substr(static_cast<size_t>(whole.data() - rest.data()) + whole.size());
  }
  out += rest;
  return out;
}

// Warns once per engine binary when its kustomize is not of major version 5,
// whose behaviour the generator and the output reader follow.
void CheckEngineOnce(const std::string& kubectl, const BuildOptions& options) {
  static std::mutex mu;
  static std::set<std::string> checked;
  {
    std::lock_guard<std::mutex> l(mu);
    // The path is entered before the version is asked for, so concurrent callers return at once
    // and a failed query is not repeated. The lock ends with this block because EngineVersion may
    // take many seconds.
    if (!checked.insert(kubectl).second) return;
  }
  auto v = EngineVersion(kubectl);
  if (!options.warn) return;
  if (!v.ok()) {
    options.warn(v.error().text());
  } else if (v->rfind("v5.", 0) != 0) {
    options.warn(
        fmt::format("kustomize {} of {} is not of the expected major version v5", *v, kubectl));
  }
}

}  // namespace

// Swaps the first item of the same identity in place, so the order of the output stays. Object and
// raw text have to change together, because AsYaml writes raw alone. On false the list is
// untouched.
bool BuiltResources::Replace(const Json& object) {
  const std::string id = Identity(object);
  for (auto& r : items_) {
    if (Identity(r.object) == id) {
      r.object = object;
      r.raw = platform::yaml::Emit(object);
      return true;
    }
  }
  return false;
}

std::string BuiltResources::AsYaml() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += "---\n";
    out += items_[i].raw;
    // A text without a final line break would otherwise run into the next separator, and "---"
    // must stand on a line of its own.
    if (!out.empty() && out.back() != '\n') out += "\n";
  }
  return out;
}

// Splits at lines that are exactly "---", so an indented one inside a block text does not split.
// For "a: 1\n---\nb: 2\n" the separator is found at offset 5, the first document is bytes 0 to 4,
// start moves to 9 and the last flush takes the rest. The first document that does not parse fails
// the whole call.
Result<BuiltResources> ParseBuildOutput(const std::string& out) {
  BuiltResources res;
  size_t start = 0;
  auto flush = [&](size_t end) -> Error {
    std::string text = out.substr(start, end - start);
    auto doc = platform::yaml::Parse(text);
    if (!doc.ok()) return doc.error();
    // An empty or comment-only document parses as null and is dropped, so a leading or trailing
    // separator adds no item.
    if (!doc->is_null()) res.items().push_back({std::move(*doc), std::move(text)});
    return Error();
  };
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string::npos ? out.size() : nl;
    std::string_view line(out.data() + pos, end - pos);
    if (line == "---") {
      if (Error e = flush(pos)) return e;
      start = nl == std::string::npos ? out.size() : nl + 1;
    }
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  if (Error e = flush(out.size())) return e;
  return res;
}

// Reads standard error line by line and returns the failure text; when several lines match, the
// last one wins. Lines that belong to no failure go to warnings, if given. With nothing
// recognised, the trimmed input itself is the message.
std::string EngineError(const std::string& stderr_text, std::vector<std::string>* warnings) {
  static const RE2 kKlog(R"re([EWIF]\d{4} [^\]]*\] "command failed" err="(.*)"\s*)re");
  // A value of several lines is logged as err=<, then its lines indented by
  // a tab, then a closing " >" line.
  static const RE2 kKlogBlock(R"re([EWIF]\d{4} [^\]]*\] "command failed" err=<\s*)re");
  std::string msg;
  std::vector<std::string> block;
  bool in_block = false;
  bool continues = false;  // lines after "error: " belong to its text
  for (const auto& line : platform::core::Split(stderr_text, "\n")) {
    if (in_block) {
      if (line == " >") {
        in_block = false;
        msg = platform::core::Join(block, "\n");
      } else {
        // Takes off one tab, the one added by the logger, so deeper indentation of the message
        // survives.
        block.push_back(line.starts_with('\t') ? line.substr(1) : line);
      }
      continue;
    }
    if (line.empty()) continue;
    std::string quoted;
    if (RE2::FullMatch(line, kKlogBlock)) {
      in_block = true;
      block.clear();
      continues = false;
    } else if (RE2::FullMatch(line, kKlog, &quoted)) {
      msg = GoUnquote(quoted);
      continues = false;
    } else if (line.rfind("error: ", 0) == 0) {
      msg = line.substr(7);
      // Plain "error: " text has no end mark, so the non-empty lines after it are added until a
      // logged failure line begins. Quoted and block forms carry their own end and switch this
      // off.
      continues = true;
    } else if (continues) {
      msg += "\n" + line;
    } else if (warnings) {
      warnings->push_back(line);
    }
  }
  if (in_block) msg = platform::core::Join(block, "\n");  // cut off before " >"
  if (msg.empty()) msg = std::string(platform::core::TrimSpace(stderr_text));
  return msg;
}

Result<BuiltResources> SecureBuild(const Context& ctx, const std::string& root,
                                   const std::string& dir_path, bool allow_remote_bases,
                                   const BuildOptions& options) {
  // Creation-time checks of the confined file system.
  auto fs = allow_remote_bases ? filesys::MakeFsOnDiskSecureBuild(root, {})
                               : filesys::MakeFsOnDiskSecure(root, {});
  // The file system object is made for its creation-time checks and is not read from afterwards;
  // the engine works on the real disk under the confinement.
  if (!fs.ok()) return fs.error();
  auto confirmed = filesys::MakeFsOnDisk()->CleanedAbs(root);
  if (!confirmed.ok()) return confirmed.error();
  const std::string real_root = confirmed->first;
  const std::string dir = filesys::AbsClean(dir_path);
  // Compared with the cleaned root from CleanedAbs and not with the argument, which may be spelled
  // differently.
  if (Error e = filesys::IsSecurePath(real_root, dir, {})) {
    return filesys::NewConstraintError("abs", dir_path, e);
  }
  if (!allow_remote_bases) {
    if (Error e = RefuseRemoteResources(real_root)) return e;
  }
  auto kubectl = LookPath(options.kubectl);
  if (!kubectl.ok()) return kubectl.error();
  CheckEngineOnce(*kubectl, options);

  // One build at a time; the wait is bounded by the caller's context.
  if (!TheBuildSlot().Acquire(ctx)) return Error::Wrap(ctx.Err(), "waiting for the build lock");
  // Gives the slot back on every return below. It must stand after the successful Acquire, or a
  // caller that gave up waiting would free a slot held by another build. Declared before
  // build_dir, it is destroyed after it, so the temporary directory is removed while the slot is
  // still held.
  struct ReleaseSlot {
    ~ReleaseSlot() { TheBuildSlot().Release(); }
  } release_slot;

  // A private temporary directory per build, removed afterwards.
  auto build_dir = platform::core::TempDir::Create("", "build-");
  if (!build_dir.ok()) return Error::Wrap(build_dir.error(), "failed to create build directory");
  const std::string& work_dir = build_dir->path();
  const std::string home = work_dir + "/home";
  ::mkdir(home.c_str(), 0700);

  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + home,
                                  "TMPDIR=" + work_dir,
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_CONFIG_GLOBAL=/dev/null",
                                  "GIT_TERMINAL_PROMPT=0"};
  Confinement c;
  // The tree is readable but not writable, the binary may be read and run, and writing is confined
  // to the temporary directory, which is why HOME and TMPDIR point there.
  c.read = {real_root};
  c.read_exec = {*kubectl};
  c.read_write = {work_dir};
  // Fetching remote bases needs git, its libraries, name resolution and the network, so the rules
  // are widened in this branch alone. Proxy settings are copied one by one because the child does
  // not get the rest of this process's environment.
  if (allow_remote_bases) {
    for (const char* v :
         {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
      if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
    }
    c.read_exec.insert(c.read_exec.end(), {"/usr", "/lib", "/lib64", "/bin"});
    // Only what name resolution, TLS and git need from /etc.
    c.read.insert(c.read.end(),
                  {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf",
                   "/etc/gai.conf", "/etc/ssl", "/etc/ca-certificates", "/etc/localtime",
                   "/etc/passwd", "/etc/group", "/dev/urandom"});
    c.read_write.push_back("/dev/null");
    c.network = true;
  }
  // LoadRestrictionsNone turns off the engine's own limit on files outside a kustomization's
  // directory, which leaves that limit to the confinement. Without reordering, the objects come
  // out in the order the kustomization gives.
  const std::vector<std::string> argv = {
      *kubectl, "kustomize", "--load-restrictor=LoadRestrictionsNone", "--reorder=none", dir};
  auto run = RunConfined(ctx, argv, env, dir, c);
  if (!run.ok()) return run.error();

  std::vector<std::string> warnings;
  if (run->exit_code == 0) {
    // Called for its warnings; the returned message has no use after a successful run.
    EngineError(run->err, &warnings);
    if (options.warn) {
      for (const auto& w : warnings) options.warn(platform::http::RedactURLsInText(w));
    }
    auto parsed = ParseBuildOutput(run->out);
    if (!parsed.ok()) return Error::Wrap(parsed.error(), "failed to read the build output");
    return parsed;
  }
  Error failure = EngineFailure(run->exit_code, run->signal, run->err, real_root, &warnings);
  if (options.warn) {
    for (const auto& w : warnings) options.warn(platform::http::RedactURLsInText(w));
  }
  return failure;
}

// The order of the tests matters: a signal leaves no useful exit code, and a panic prints a long
// trace in which EngineError would find no proper message. Both return before warnings is filled.
Error EngineFailure(int exit_code, int signal, const std::string& stderr_text,
                    const std::string& root, std::vector<std::string>* warnings) {
  if (signal != 0) return Error::Format("kustomize build ended by signal {}", signal);
  const size_t panic = stderr_text.find("panic: ");
  // Go programs exit with 2 on an uncaught panic. The text is required too, as other failures may
  // use the same code; 7 is the length of "panic: ", and the first line is kept without the stack
  // trace.
  if (exit_code == 2 && panic != std::string::npos) {
    std::string value = stderr_text.substr(panic + 7);
    value = value.substr(0, value.find('\n'));
    return Error::Format("recovered from kustomize build panic: {}", value);
  }
  return Error::New(
      platform::http::RedactURLsInText(MapConfinement(EngineError(stderr_text, warnings), root)));
}

Result<std::string> EngineVersion(const std::string& kubectl) {
  // Asked without a sandbox: only the binary's own version is read.
  platform::process::Command cmd;
  cmd.argv = {kubectl, "version", "--client", "-o", "json"};
  cmd.max_output = 1 << 20;
  // Starts from the background context, so the query has its own limit of 30 seconds and does not
  // end with the caller's context.
  auto [ctx, cancel] = platform::core::Context::WithTimeout(platform::core::Context::Background(),
                                                            std::chrono::seconds(30));
  auto run = platform::process::Run(ctx, cmd);
  cancel();
  if (!run.ok()) return Error::Format("cannot run {}: {}", kubectl, run.error().text());
  const std::string& out = run->out;
  auto doc = platform::json::Parse(out);
  // Output that is not a JSON object, or lacks the field, is reported as having no version, so
  // CheckEngineOnce can warn about it instead of failing the build.
  if (!doc.ok() || !doc->is_object() || !doc->contains("kustomizeVersion")) {
    return Error::Format("{} reports no kustomize version", kubectl);
  }
  return (*doc)["kustomizeVersion"].get<std::string>();
}

}  // namespace pkg::kustomize
