/*
 * Finds or creates the kustomization file of a directory, completes it in memory and writes it
 * back. WriteFile drives the work: it loads ignore patterns, has GenerateKustomization locate a
 * file or scan for manifests and create one, then parses, filters, merges and serialises the
 * record. The Action from the generating step travels along, because CleanDirectory uses it to
 * decide whether the file is to be removed after a failure. Hooks run after serialising and before
 * the final write, while the file still has its earlier content.
 */
#include "pkg/kustomize/generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "pkg/kustomize/filesys/filesys.h"
#include "pkg/kustomize/kustomization.h"
#include "platform/core/os_error.h"
#include "platform/yaml/yaml.h"

namespace pkg::kustomize {

using platform::core::OsError;
using platform::core::ToString;
namespace si = sourceignore;

std::string_view ActionText(Action a) {
  switch (a) {
    case Action::kCreated:
      return "created";
    case Action::kUnchanged:
      return "unchanged";
    default:
      return "";
  }
}

namespace {

// Joins and cleans by text alone, without looking at links: "/repo/app" and "../base/" give
// "/repo/base". An absolute name is still placed below dir, and an empty one gives dir itself. The
// size test below keeps "/" from being stripped to nothing.
std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string s = std::filesystem::path(dir + "/" + std::string(name)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// "%v %v": the cause, a blank and the clean-up's result ("<nil>" for none).
Error WithCleanup(const Error& cause, const Error& cleanup) {
  // Only the text of the cause survives here, so callers cannot look up its details afterwards.
  return Error::New(fmt::format("{} {}", cause.text(), ToString(cleanup)));
}

// The same with the cause kept testable.
Error WithCleanupWrapped(const Error& cause, const Error& cleanup) {
  return Error::Join({cause, Error::New(ToString(cleanup))}, " ");
}

bool IsURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return s.find(' ') == std::string_view::npos;
}

bool ShouldIgnoreFile(const std::string& path, const std::vector<si::Pattern>& patterns,
                      const si::PathComponents& domain) {
  if (patterns.empty()) return false;
  const std::string abs = filesys::AbsClean(path);
  struct stat st;
  // A path that cannot be examined counts as not ignored, so the caller goes on to read it and
  // reports the real error. lstat judges a link as the link itself, never as a directory.
  if (::lstat(abs.c_str(), &st) != 0) return false;
  si::Matcher m = si::NewDefaultMatcher(patterns, domain);
  return m.Match(si::SplitPath(abs), S_ISDIR(st.st_mode));
}

// Lists the manifests and kustomization directories below base.
platform::core::Result<std::vector<std::string>> ScanManifests(
    const filesys::FileSystem& fs, const std::string& base,
    const std::vector<si::Pattern>& patterns, const si::PathComponents& domain) {
  std::vector<std::string> out;
  Error err = fs.Walk(
      base,
      [&](const std::string& path, const filesys::WalkInfo& info, const Error& walk_err) -> Error {
        if (walk_err) return walk_err;
        // The base is the directory the new file is for; listing it would make the kustomization
        // refer to itself.
        if (path == base) return Error();
        if (info.is_dir) {
          for (auto name : kKustomizationFileNames) {
            const std::string k = path + "/" + std::string(name);
            if (fs.Exists(k) && !fs.IsDir(k)) {
              // A directory with its own kustomization file is listed as one entry and not
              // entered, since that file already says which of its contents count. Other
              // directories are only walked through.
              out.push_back(path);
              return filesys::SkipDir();
            }
          }
          return Error();
        }
        const std::string base_name = path.substr(path.find_last_of('/') + 1);
        // The extension runs from the last dot, so "a.b.yaml" counts as ".yaml". The comparison is
        // case-sensitive, and ".YAML" is passed over.
        const size_t dot = base_name.find_last_of('.');
        const std::string ext = dot == std::string::npos ? "" : base_name.substr(dot);
        if (ext != ".yaml" && ext != ".yml") return Error();
        // Ignoring comes before reading, so an ignored file may hold text that is not a valid
        // manifest. A file that is not ignored and fails validation ends the whole scan.
        if (ShouldIgnoreFile(path, patterns, domain)) return Error();
        auto data = fs.ReadFile(path);
        if (!data.ok()) return data.error();
        if (Error e = ValidateManifest(*data)) {
          return Error::Wrapf(e, "failed to decode Kubernetes YAML from {}", path);
        }
        out.push_back(path);
        return Error();
      });
  if (err) return err;
  return out;
}

// Drops the entries of one list that the patterns match. Results gather in a separate array, so an
// entry missing on disk returns an error with this list unchanged. A non-string entry is treated
// as empty text and therefore judged as abs_dir itself.
Error FilterSlice(Json& record, const char* key, const std::string& abs_dir, const si::Matcher& m,
                  bool urls_allowed) {
  if (!record.contains(key) || !record[key].is_array()) return Error();
  Json kept = Json::array();
  for (const auto& e : record[key]) {
    const std::string entry = e.is_string() ? e.get<std::string>() : "";
    // A remote entry has no local path to examine, so it is kept whatever the patterns say.
    if (urls_allowed && IsURL(entry)) {
      kept.push_back(e);
      continue;
    }
    const std::string p = JoinPath(abs_dir, entry);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return OsError("lstat", p, errno);
    if (!m.Match(si::SplitPath(p), S_ISDIR(st.st_mode))) kept.push_back(e);
  }
  record[key] = std::move(kept);
  return Error();
}

Error FilterKsWithIgnoreFiles(Json& record, const std::string& dir_path,
                              const std::vector<si::Pattern>& patterns,
                              const si::PathComponents& domain) {
  const std::string abs = filesys::AbsClean(dir_path);
  si::Matcher m = si::NewDefaultMatcher(patterns, domain);
  if (Error e = FilterSlice(record, "resources", abs, m, true)) return e;
  if (Error e = FilterSlice(record, "components", abs, m, true)) return e;
  // For crds the URL exception is off, so an entry that looks like a URL is still looked up as a
  // local path.
  return FilterSlice(record, "crds", abs, m, false);
}

// Overwrites in place: opening already empties the file, so a later failure leaves it short and
// the caller has to clean up. create_mode, reduced by the umask, matters only when the file does
// not exist yet.
Error WriteWhole(const std::string& path, const std::string& data, mode_t create_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return OsError("open", path, errno);
  size_t done = 0;
  // write may accept only part of the data, so the loop continues from what is done. An
  // interrupted call is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return OsError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return OsError("close", path, errno);
  return Error();
}

}  // namespace

Generator Generator::NewGenerator(std::string root, Json object) {
  Generator g;
  g.root_ = std::move(root);
  g.object_ = std::move(object);
  return g;
}

// Returns the path of an existing file, or creates one listing the manifests found. The action
// tells the caller what a clean-up must undo: it stays kUnchanged until the new file exists on
// disk.
Generator::Generated Generator::GenerateKustomization(const std::string& dir_path,
                                                      const std::vector<si::Pattern>& patterns,
                                                      const si::PathComponents& domain) const {
  std::unique_ptr<filesys::FileSystem> fs;
  if (root_.empty()) {
    fs = filesys::MakeFsOnDisk();
  } else {
    auto secure = filesys::MakeFsOnDiskSecure(root_, {});
    if (!secure.ok()) return {Action::kUnchanged, "", secure.error()};
    fs = std::move(*secure);
  }
  for (auto name : kKustomizationFileNames) {
    const std::string p = JoinPath(dir_path, name);
    // The first name that is present wins, and a directory with such a name does not count.
    if (fs->Exists(p) && !fs->IsDir(p)) return {Action::kUnchanged, p, Error()};
  }
  const std::string abs = filesys::AbsClean(dir_path);
  // The scan comes before the creation. Otherwise the new "kustomization.yaml" would itself be met
  // as a manifest, and a failed scan would leave it behind.
  auto found = ScanManifests(*fs, abs, patterns, domain);
  if (!found.ok()) return {Action::kUnchanged, "", found.error()};

  const std::string path = JoinPath(dir_path, kKustomizationFileNames[0]);
  // Creating through fs applies the confinement before WriteWhole opens the path directly. On
  // failure the action remains kUnchanged, so the clean-up does not try to remove a file that was
  // never made.
  if (Error e = fs->Create(path)) return {Action::kUnchanged, "", e};

  Json record = Json::object();
  record["apiVersion"] = kKustomizationAPIVersion;
  record["kind"] = kKustomizationKind;
  if (found->empty()) {
    record["namespace"] = "_placeholder";
  } else {
    Json resources = Json::array();
    // With abs "/repo/app", the path "/repo/app/web/a.yaml" becomes "./web/a.yaml".
    for (std::string p : *found) {
      // The first occurrence of the directory becomes ".".
      if (size_t at = p.find(abs); at != std::string::npos) p.replace(at, abs.size(), ".");
      resources.push_back(p);
    }
    record["resources"] = std::move(resources);
  }
  Error err = WriteWhole(path, SerializeKustomization(record), 0777);
  // kCreated is returned even when the write failed, because the file exists by now and has to be
  // removed.
  return {Action::kCreated, path, err};
}

std::pair<Action, Error> Generator::WriteFile(const std::string& dir_path,
                                              const std::vector<SavingOption>& hooks) const {
  // 1. Ignore patterns, only when asked for.
  std::vector<si::Pattern> patterns;
  si::PathComponents domain;
  // Extra patterns alone are enough to load the ignore files, and they then affect the scan for a
  // new file. Entries of an existing file are filtered only when filter_ is set.
  if (filter_ || !ignore_.empty()) {
    const std::string abs = filesys::AbsClean(dir_path);
    domain = si::SplitPath(abs);
    auto loaded = si::LoadIgnorePatterns(abs, domain);
    if (!loaded.ok()) {
      return {Action::kUnchanged, Error::Wrap(loaded.error(), "failed to load ignore patterns")};
    }
    patterns = std::move(*loaded);
    if (!ignore_.empty()) {
      // The extra patterns go after the loaded ones, which matters because order decides between
      // conflicting lines in gitignore rules.
      for (auto& p : si::ReadPatterns(ignore_, domain)) patterns.push_back(std::move(p));
    }
  }

  // 2. Find or create the file.
  Generated g = GenerateKustomization(dir_path, patterns, domain);
  if (g.err) return {g.action, WithCleanup(g.err, CleanDirectory(dir_path, g.action))};

  // 3. Read it.
  auto disk = filesys::MakeFsOnDisk();
  auto data = disk->ReadFile(g.path);
  if (!data.ok()) {
    return {g.action, WithCleanupWrapped(data.error(), CleanDirectory(dir_path, g.action))};
  }

  // 4. Parse it into the engine's record.
  auto parsed = ParseKustomization(*data);
  if (!parsed.ok()) {
    return {g.action, WithCleanup(parsed.error(), CleanDirectory(dir_path, g.action))};
  }
  Json record = std::move(*parsed);

  // 5. Origin annotations for an existing file without resources.
  if (g.action == Action::kUnchanged &&
      (!record.contains("resources") || record["resources"].empty())) {
    // This replaces any buildMetadata already there. It runs before the filter, so a list that
    // only the filter empties does not get the annotation.
    record["buildMetadata"] = Json::array({"originAnnotations"});
  }

  // 6. Filter the entries.
  if (filter_) {
    if (Error e = FilterKsWithIgnoreFiles(record, dir_path, patterns, domain)) {
      return {g.action, WithCleanup(e, CleanDirectory(dir_path, g.action))};
    }
  }

  // 7. Merge the object's overlay settings.
  std::string wrap;
  bool no_cleanup = false;
  if (Error e = MergeOverlay(record, dir_path, wrap, no_cleanup)) {
    // For a non-local component the directory is left as it stands and the action is reported as
    // kNone.
    if (no_cleanup) return {Action::kNone, e};
    Error text = WithCleanup(e, CleanDirectory(dir_path, g.action));
    if (!wrap.empty()) text = Error::Wrapf(text, "unable to get {}", wrap);
    return {g.action, text};
  }

  // 8. Serialise, 9. run the hooks, 10. write.
  const std::string yaml = SerializeKustomization(record);
  for (const auto& hook : hooks) {
    if (Error e = hook(dir_path, g.path, g.action)) {
      return {g.action, Error::Wrap(e, "failed to save original kustomization.yaml")};
    }
  }
  if (Error e = WriteWhole(g.path, yaml, 0777)) {
    return {g.action, WithCleanup(e, CleanDirectory(dir_path, g.action))};
  }
  return {g.action, Error()};
}

// Takes the first backup found in name order and strips its suffix to learn the target:
// "kustomization.yml.original" goes back to "kustomization.yml". Without a backup the target is
// "kustomization.yaml", the name used for created files. With kUnchanged and no backup, nothing is
// touched.
Error CleanDirectory(const std::string& dir_path, Action action) {
  std::string backup;
  for (auto name : kKustomizationFileNames) {
    const std::string p = JoinPath(dir_path, std::string(name) + std::string(kBackupSuffix));
    if (Exists(p)) {
      backup = p;
      break;
    }
  }
  const std::string file = backup.empty() ? JoinPath(dir_path, kKustomizationFileNames[0])
                                          : backup.substr(0, backup.size() - kBackupSuffix.size());
  // rename replaces the target in one step, so a partly written file is never mixed with the
  // restored one.
  if (!backup.empty() && ::rename(backup.c_str(), file.c_str()) != 0) {
    return Error::Wrap(OsError("rename", backup, errno), "failed to cleanup repository");
  }
  if (action == Action::kCreated && ::unlink(file.c_str()) != 0) {
    return OsError("remove", file, errno);
  }
  return Error();
}

namespace {

// A scalar field as the engine reads it: numbers and booleans are text too.
std::string ScalarText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // An unquoted 5 or true in YAML arrives as a number or boolean; dump gives "5" or "true". Null,
  // lists and mappings count as no text.
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

}  // namespace

// Looks at the documents in turn and returns the first failure. Text that yields no documents
// passes.
Error ValidateManifest(std::string_view text) {
  auto docs = platform::yaml::ParseDocuments(text);
  if (!docs.ok()) return docs.error();
  for (const auto& d : *docs) {
    if (!d.is_object()) return Error::New("missing Resource metadata");
    const std::string kind = ScalarText(d, "kind");
    // The object's content stays out of the text: it may hold secrets.
    if (kind.empty()) return Error::New("missing kind in object");
    // Kinds such as "ConfigMapList", or "List" itself, need no name. The size test must come
    // first, since for a shorter kind the subtraction would wrap around.
    const bool is_list = kind.size() >= 4 && kind.compare(kind.size() - 4, 4, "List") == 0;
    if (is_list) continue;
    const Json* meta = d.contains("metadata") ? &d["metadata"] : nullptr;
    // The name may be a number, because ScalarText turns it into text; a missing metadata or one
    // that is not a mapping counts as unnamed.
    const bool named = meta && meta->is_object() && !ScalarText(*meta, "name").empty();
    if (!named) return Error::Format("missing metadata.name in object of kind {}", kind);
  }
  return Error();
}

}  // namespace pkg::kustomize
