#include "pkg/kustomize/filesys/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/core/os_error.h"

namespace pkg::kustomize::filesys {

using platform::core::OsError;

namespace {

std::string Parent(const std::string& p) {
  if (p == "/") return p;
  size_t slash = p.find_last_of('/');
  if (slash == 0) return "/";
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return OsError("lstat", p, errno);
  return std::string(buf);
}

bool StatIsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool StatExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

class OnDisk : public FileSystem {
 public:
  Result<std::pair<std::string, std::string>> CleanedAbs(const std::string& path) const override {
    std::string abs = AbsClean(path);
    if (StatIsDir(abs)) {
      auto real = RealPath(abs);
      if (!real.ok()) return real.error();
      return std::pair<std::string, std::string>(*real, "");
    }
    std::string dir = Parent(abs), file = abs.substr(abs.find_last_of('/') + 1);
    auto real = RealPath(dir);
    if (!real.ok()) return real.error();
    return std::pair<std::string, std::string>(*real, file);
  }
  Error Create(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return OsError("open", path, errno);
    ::close(fd);  // a closing error does not matter for an empty file
    return Error();
  }
  bool Exists(const std::string& path) const override { return StatExists(path); }
  bool IsDir(const std::string& path) const override { return StatIsDir(path); }
  Result<std::vector<std::string>> Glob(const std::string& pattern) const override {
    glob_t g{};
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    std::vector<std::string> out;
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    std::sort(out.begin(), out.end());
    if (rc != 0 && rc != GLOB_NOMATCH) return Error::New("syntax error in pattern");
    return out;
  }
  Error Mkdir(const std::string& path) const override {
    if (::mkdir(path.c_str(), 0777) != 0) return OsError("mkdir", path, errno);
    return Error();
  }
  Error MkdirAll(const std::string& path) const override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return OsError("mkdir", path, ec.value());
    return Error();
  }
  Error RemoveAll(const std::string& path) const override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return OsError("unlinkat", path, ec.value());
    return Error();
  }
  Result<int> Open(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", path, errno);
    return fd;
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) const override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return OsError("open", path, errno);
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<std::string> ReadFile(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return OsError("read", path, err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
  Error WriteFile(const std::string& path, std::string_view data) const override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return OsError("open", path, errno);
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd);
        return OsError("write", path, err);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return OsError("close", path, errno);
    return Error();
  }
  Error Walk(const std::string& path, const WalkFunc& fn) const override {
    return WalkWith(path, fn, nullptr);
  }

  // A walk in lexical pre-order (as a directory listing sorts) whose every
  // visited path is first offered to `check`. Kept on an explicit stack.
  Error WalkWith(const std::string& root, const WalkFunc& fn,
                 const std::function<Error(const std::string&)>* check) const {
    std::vector<std::string> todo = {root};
    while (!todo.empty()) {
      std::string p = std::move(todo.back());
      todo.pop_back();
      if (check) {
        if (Error e = (*check)(p)) return e;
      }
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) {
        Error e = fn(p, {}, OsError("lstat", p, errno));
        if (e && !e.Is(SkipDir())) return e;
        continue;
      }
      WalkInfo info{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
      Error e = fn(p, info, Error());
      if (e.Is(SkipDir())) continue;
      if (e) return e;
      if (!info.is_dir) continue;
      auto names = ReadDir(p);
      if (!names.ok()) {
        Error re = fn(p, info, names.error());
        if (re && !re.Is(SkipDir())) return re;
        continue;
      }
      for (auto it = names->rbegin(); it != names->rend(); ++it) {
        todo.push_back(p == "/" ? "/" + *it : p + "/" + *it);
      }
    }
    return Error();
  }
};

class Secure : public FileSystem {
 public:
  Secure(std::string root, std::vector<std::string> prefixes)
      : root_(std::move(root)), prefixes_(std::move(prefixes)) {}

  Result<std::pair<std::string, std::string>> CleanedAbs(const std::string& path) const override {
    auto r = disk_.CleanedAbs(path);
    if (!r.ok()) return r.error();
    const std::string& d = r->first;
    for (const auto& p : prefixes_) {
      if (d.rfind(p, 0) == 0) return r;
    }
    if (InRoot(d)) return r;
    return NewConstraintError("abs", path,
                              Error::Format("path '{}' is not in or below '{}'", path, root_));
  }
  Error Create(const std::string& path) const override {
    if (Error e = Check("create", path)) return e;
    return disk_.Create(path);
  }
  bool Exists(const std::string& path) const override {
    return !IsSecurePath(root_, path, prefixes_) && disk_.Exists(path);
  }
  bool IsDir(const std::string& path) const override {
    return !IsSecurePath(root_, path, prefixes_) && disk_.IsDir(path);
  }
  Result<std::vector<std::string>> Glob(const std::string& pattern) const override {
    auto all = disk_.Glob(pattern);
    if (!all.ok()) return all;
    std::vector<std::string> out;
    for (auto& m : *all) {
      if (!IsSecurePath(root_, m, prefixes_)) out.push_back(std::move(m));
    }
    return out;
  }
  Error Mkdir(const std::string& path) const override {
    if (Error e = Check("mkdir", path)) return e;
    return disk_.Mkdir(path);
  }
  Error MkdirAll(const std::string& path) const override {
    if (Error e = Check("mkdir", path)) return e;
    return disk_.MkdirAll(path);
  }
  Error RemoveAll(const std::string& path) const override {
    if (Error e = Check("remove", path)) return e;
    return disk_.RemoveAll(path);
  }
  Result<int> Open(const std::string& path) const override {
    if (Error e = Check("open", path)) return e;
    return disk_.Open(path);
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) const override {
    if (Error e = Check("open", path)) return e;
    return disk_.ReadDir(path);
  }
  Result<std::string> ReadFile(const std::string& path) const override {
    if (Error e = Check("read", path)) return e;
    return disk_.ReadFile(path);
  }
  Error WriteFile(const std::string& path, std::string_view data) const override {
    if (Error e = Check("write", path)) return e;
    return disk_.WriteFile(path, data);
  }
  Error Walk(const std::string& path, const WalkFunc& fn) const override {
    std::function<Error(const std::string&)> check = [&](const std::string& p) {
      return Check("walk", p);
    };
    return disk_.WalkWith(path, fn, &check);
  }

 private:
  bool InRoot(const std::string& p) const {
    return root_ == "/" || p == root_ || p.rfind(root_ + "/", 0) == 0;
  }
  Error Check(const char* op, const std::string& path) const {
    if (Error e = IsSecurePath(root_, path, prefixes_)) return NewConstraintError(op, path, e);
    return Error();
  }

  std::string root_;
  std::vector<std::string> prefixes_;
  OnDisk disk_;
};

}  // namespace

const Error& SkipDir() {
  static const Error e = Error::New("skip this directory");
  return e;
}

Error NewConstraintError(const std::string& op, const std::string& path, const Error& cause) {
  Error head = Error::WithDetail(fmt::format("fs-security-constraint {} {}", op, path),
                                 platform::core::ErrorKind::kForbidden,
                                 std::make_shared<ConstraintError>(op, path));
  return Error::Join({head, cause}, ": ");
}

std::string AbsClean(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    p = cwd + "/" + p;
  }
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// Where an operation on `path` takes effect: every link evaluated, also one
// whose target does not exist yet (opening it to create a file creates the
// target); parts that do not exist are kept as they are.
Result<std::string> EffectivePath(const std::string& path) {
  std::vector<std::string> todo;  // parts still to walk, the next one last
  auto push_parts = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(p)) {
      if (part != "/" && !part.empty() && part != ".") parts.push_back(part.string());
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  // ".." is taken after the links before it, as the kernel takes it.
  if (!path.empty() && path[0] == '/') {
    push_parts(path);
  } else {
    char buf[PATH_MAX];
    push_parts(std::string(::getcwd(buf, sizeof buf) ? buf : "/") + "/" + path);
  }
  std::string cur = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      cur = Parent(cur);
      continue;
    }
    const std::string next = cur == "/" ? "/" + part : cur + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return OsError("lstat", next, errno);
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    if (++links > 40) return OsError("lstat", path, ELOOP);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return OsError("readlink", next, errno);
    const std::string target(buf, static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') cur = "/";
    push_parts(target[0] == '/' ? target : "/" + target);  // relative to cur
  }
  return cur;
}

}  // namespace

Error IsSecurePath(const std::string& root, const std::string& path,
                   const std::vector<std::string>& allow_prefixes) {
  // Decided by where the operation takes effect: for a path that is not
  // there yet (or a link to one), where it would be created.
  auto effective = EffectivePath(path);
  if (!effective.ok()) {
    return Error::Wrapf(effective.error(), "evalsymlink failure on '{}'", path);
  }
  std::string p = *effective;
  if (!StatIsDir(p)) p = Parent(p);
  for (const auto& pre : allow_prefixes) {
    if (p.rfind(pre, 0) == 0) return Error();
  }
  if (root == "/" || p == root || p.rfind(root + "/", 0) == 0) return Error();
  return Error::Format("path '{}' is not in or below '{}'", path, root);
}

std::unique_ptr<FileSystem> MakeFsOnDisk() { return std::make_unique<OnDisk>(); }

Result<std::unique_ptr<FileSystem>> MakeFsOnDiskSecure(
    const std::string& root, const std::vector<std::string>& allow_prefixes) {
  OnDisk disk;
  auto confirmed = disk.CleanedAbs(root);
  if (!confirmed.ok()) return confirmed.error();
  const std::string& r = confirmed->first;
  for (const auto& pre : allow_prefixes) {
    if (r.rfind(pre, 0) == 0) {
      return Error::Format("root '{}' cannot be prefixed with '{}'", root, pre);
    }
  }
  return std::unique_ptr<FileSystem>(std::make_unique<Secure>(r, allow_prefixes));
}

Result<std::string> TmpConfirmedDirPrefix() {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  auto real = RealPath(tmp);
  if (!real.ok()) return real.error();
  return *real + "/" + std::string(kTmpConfirmedDirPrefix);
}

Result<std::unique_ptr<FileSystem>> MakeFsOnDiskSecureBuild(
    const std::string& root, const std::vector<std::string>& allow_prefixes) {
  auto prefix = TmpConfirmedDirPrefix();
  if (!prefix.ok()) return prefix.error();
  std::vector<std::string> all = {*prefix};
  all.insert(all.end(), allow_prefixes.begin(), allow_prefixes.end());
  return MakeFsOnDiskSecure(root, all);
}

}  // namespace pkg::kustomize::filesys
