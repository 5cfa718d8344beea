// The walk over a kustomization tree that decrypts, before the build, the
// files kustomize reads as data: the files and env files of secret
// generators and the patch files. Every path is confined to the working
// directory and shown relative to it.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "pkg/workdir/workdir.h"
#include "platform/core/os_error.h"
#include "platform/yaml/yaml.h"
#include "velmont/internal/decryptor/decryptor.h"
#include "velmont/internal/decryptor/paths.h"

namespace velmont::internal::decryptor {

namespace fs = std::filesystem;
using platform::core::OsError;

namespace {

// Tells the walk to skip an entry: a missing path, or not a directory.
struct RecurseIgnore : platform::core::ErrorDetail {};

// The cause's text is kept, so the error still reads normally if it reaches a user; only the
// attached detail marks it as one to skip.
Error Ignore(const Error& cause) {
  return Error::Wrapping(cause.text(), cause, std::make_shared<RecurseIgnore>());
}
bool IsIgnore(const Error& err) { return err.Find<RecurseIgnore>() != nullptr; }

// The names a directory may give its kustomization file, in the order tried.
constexpr const char* kKustomizationFileNames[] = {"kustomization.yaml", "kustomization.yml",
                                                   "Kustomization"};

// A missing or null field gives an empty list. A value that is not a list, or a list with one
// non-string item, is an error.
Result<std::vector<std::string>> StringList(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Error::Format("field {}: expected a list of strings", key);
  for (const Json& v : *it) {
    if (!v.is_string()) return Error::Format("field {}: expected a list of strings", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The kustomization file of the directory `rel` (relative to the root).
Result<Json> SecureLoadKustomizationFile(const std::string& root, const std::string& rel) {
  if (!fs::path(root).is_absolute()) return Error::Format("root '{}' must be absolute", root);
  if (fs::path(rel).is_absolute()) return Error::Format("path '{}' must be relative", rel);
  std::string found;
  // The loop does not stop at the first hit, because a directory holding two of these names is
  // ambiguous and must be refused. Only a missing file moves on to the next name; other lstat
  // failures end the load.
  for (const char* name : kKustomizationFileNames) {
    auto file = pkg::workdir::SecureJoin(root, (fs::path(rel) / name).string());
    if (!file.ok()) return Error::Wrapf(file.error(), "failed to secure join {}", name);
    struct stat st {};
    if (lstat(file->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Error::Wrapf(OsError("lstat", StripRoot(root, *file), errno), "failed to lstat {}",
                          name);
    }
    if (!S_ISREG(st.st_mode)) return Error::Format("expected {} to be a regular file", name);
    if (!found.empty()) return Error::New("found multiple kustomization files");
    found = *file;
  }
  if (found.empty()) return Error::New("no kustomization file found");
  auto text = ReadFileNoFollow(found, StripRoot(root, found));
  if (!text.ok()) return Error::Wrap(text.error(), "failed to read kustomization file");
  auto doc = platform::yaml::Parse(*text);
  // A null document counts as a kustomization with no fields, while a list or a scalar is refused.
  if (doc.ok() && doc->is_null()) doc = Json::object();
  if (doc.ok() && !doc->is_object()) doc = Error::New("expected a mapping");
  if (!doc.ok()) {
    return Error::Wrapf(doc.error(), "failed to unmarshal kustomization file from '{}'", found);
  }
  return doc;
}

}  // namespace

// Walks the tree depth first, decrypting the files of one kustomization before it goes down into
// the directories that one lists. Both sets hold absolute paths from SecurePaths, so different
// spellings such as "a/../b" and "b" count as one entry.
class SourceWalk {
 public:
  explicit SourceWalk(Decryptor& d) : d_(d), root_(d.root()) {}

  Error Recurse(const std::string& path) {
    auto secure = SecurePaths(root_, path);
    if (!secure.ok()) return secure.error();
    const auto& [abs, rel] = *secure;
    // The directory is recorded before its entries are followed, which ends cycles: if "a" lists
    // "b" and "b" lists "a", the second visit to "a" returns at once.
    if (!visited_dirs_.insert(abs).second) return {};
    struct stat st {};
    if (lstat(abs.c_str(), &st) != 0) {
      Error err = OsError("lstat", rel, errno);
      return errno == ENOENT ? Ignore(err) : err;
    }
    // Resource lists also name plain manifest files, which hold no kustomization to follow, so
    // this result is one the caller's loop can drop.
    if (!S_ISDIR(st.st_mode)) return Ignore(Error::New("not a directory"));
    auto k = SecureLoadKustomizationFile(root_, rel);
    if (!k.ok()) return k.error();
    if (Error e = Visit(path, *k)) return e;

    for (const char* field : {"resources", "components"}) {
      auto entries = StringList(*k, field);
      if (!entries.ok()) return entries.error();
      for (const std::string& entry : *entries) {
        // Relative entries count from the current directory: "../base" listed in "apps/web"
        // becomes "apps/base". An entry with a leading slash is kept whole, and SecurePaths then
        // reads it inside the root.
        std::string next = entry.starts_with("/") ? entry : JoinClean(path, entry);
        Error err = Recurse(next);
        // An ignored error here concerns the entry itself, since those from deeper levels were
        // already dropped by the inner call. Other errors stop the whole walk.
        if (err && !IsIgnore(err)) return err;
      }
    }
    return {};
  }

 private:
  // Decrypts every file that one kustomization names, in order.
  Error Visit(const std::string& dir, const Json& k) {
    auto generators = k.find("secretGenerator");
    // A generator field that is not a list is passed over, as are items that are not mappings. A
    // malformed "files" or "envs" list inside a generator is an error.
    if (generators != k.end() && generators->is_array()) {
      for (const Json& gen : *generators) {
        if (!gen.is_object()) continue;
        auto files = StringList(gen, "files");
        if (!files.ok()) return files.error();
        for (const std::string& entry : *files) {
          // "key=path": the format follows the key kustomize stores it under.
          size_t eq = entry.find('=');
          // The split is at the first "=", so "app.json=secret.enc" decrypts secret.enc as JSON
          // although its own suffix would mean binary. Without "=", the entry serves as both key
          // and path.
          std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
          std::string file = eq == std::string::npos ? entry : entry.substr(eq + 1);
          if (Error e = Decrypt(dir, file, FormatForPath(key))) return e;
        }
        auto envs = StringList(gen, "envs");
        if (!envs.ok()) return envs.error();
        for (const std::string& entry : *envs) {
          Format f = FormatForPath(entry);
          // An env file need not end in ".env": "creds.txt" would count as binary and is treated
          // as dotenv here, while "creds.yaml" stays YAML.
          if (f == Format::kBinary) f = Format::kDotenv;
          if (Error e = Decrypt(dir, entry, f)) return e;
        }
      }
    }
    auto patches = k.find("patches");
    if (patches != k.end() && patches->is_array()) {
      for (const Json& patch : *patches) {
        if (!patch.is_object()) continue;
        auto path = patch.find("path");
        // Patches without a path, such as inline ones, name no file to decrypt.
        if (path == patch.end() || !path->is_string() || path->get<std::string>().empty()) continue;
        const std::string p = path->get<std::string>();
        if (Error e = Decrypt(dir, p, FormatForPath(p))) return e;
      }
    }
    return {};
  }

  // Resolves a path named by the kustomization in `dir` and decrypts that file at most once per
  // walk.
  Error Decrypt(const std::string& dir, const std::string& path, Format format) {
    std::string joined = fs::path(path).is_absolute() ? path : JoinClean(dir, path);
    auto secure = SecurePaths(root_, joined);
    if (!secure.ok()) return secure.error();
    const std::string& abs = secure->first;
    // Several kustomizations may name the same file. The first mention sets the format, and later
    // ones return here even if their key implies a different format.
    if (decrypted_.contains(abs)) return {};
    if (Error e = d_.SopsDecryptFile(abs, format, format)) return e;
    // Recorded only after success, so the set never holds a file whose decryption failed.
    decrypted_.insert(abs);
    return {};
  }

  // The walk holds references and owns neither the decryptor nor the root, so it must not outlive
  // them.
  Decryptor& d_;
  const std::string& root_;
  std::set<std::string> visited_dirs_;
  std::set<std::string> decrypted_;
};

Error Decryptor::DecryptSources(const std::string& dir) {
  // When decryption is not enabled this succeeds without looking at `dir`, even if it does not
  // exist.
  if (!enabled()) return {};
  SourceWalk walk(*this);
  // The sets start empty for each call. A starting directory that is missing comes back as an
  // error, because only the loop inside Recurse drops the errors marked to be ignored.
  return walk.Recurse(dir);
}

}  // namespace velmont::internal::decryptor
