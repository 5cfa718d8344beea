/*
 * Unpacks a tar stream, gzip-compressed unless the options say otherwise, into a directory. Untar
 * settles the target, stacks a Reader on the optional GzipSource, and for each entry checks the
 * running size total and the name before it touches the disk. TypeBits merges mode field and type
 * flag into one set of bits, which decides whether an entry is written as a file, made as a
 * directory, skipped or refused. The first error ends the run, and what was already written stays.
 */
#include "pkg/tar/tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "pkg/tar/gzip.h"
#include "pkg/tar/reader.h"
#include "platform/core/os_error.h"
#include "platform/core/strings.h"

namespace pkg::tar {

using platform::core::Error;
using platform::core::OsError;
using platform::core::Quote;

namespace {

// Mode-field type bits of the tar format.
constexpr int64_t kISDIR = 040000;
constexpr int64_t kISFIFO = 010000;
constexpr int64_t kISREG = 0100000;
constexpr int64_t kISLNK = 0120000;
constexpr int64_t kISBLK = 060000;
constexpr int64_t kISCHR = 020000;
constexpr int64_t kISSOCK = 0140000;

// File-type bits in the order of their letters.
enum : uint32_t {
  // Each shift is the index of the matching letter in kLetters, so the two must change together.
  kModeDir = 1u << 0,
  kModeSymlink = 1u << 4,
  kModeDevice = 1u << 5,
  kModeNamedPipe = 1u << 6,
  kModeSocket = 1u << 7,
  kModeSetuid = 1u << 8,
  kModeSetgid = 1u << 9,
  kModeCharDevice = 1u << 10,
  kModeSticky = 1u << 11,
};
constexpr uint32_t kTypeBits =
    kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket | kModeCharDevice;

// Either argument can set a type: mode 040755 with type flag '0' leaves 040000 once the low twelve
// bits are masked off, so the entry counts as a directory. A regular file sets no type bit at all.
uint32_t TypeBits(int64_t mode, char typeflag) {
  uint32_t m = 0;
  switch (mode & ~int64_t{07777}) {
    case kISDIR:
      m |= kModeDir;
      break;
    case kISFIFO:
      m |= kModeNamedPipe;
      break;
    case kISLNK:
      m |= kModeSymlink;
      break;
    case kISBLK:
      m |= kModeDevice;
      break;
    case kISCHR:
      m |= kModeDevice | kModeCharDevice;
      break;
    case kISSOCK:
      m |= kModeSocket;
      break;
    default:
      break;
  }
  if (mode & 04000) m |= kModeSetuid;
  if (mode & 02000) m |= kModeSetgid;
  if (mode & 01000) m |= kModeSticky;
  switch (typeflag) {
    case kTypeSymlink:
      m |= kModeSymlink;
      break;
    case kTypeChar:
      m |= kModeDevice | kModeCharDevice;
      break;
    case kTypeBlock:
      m |= kModeDevice;
      break;
    case kTypeDir:
      m |= kModeDir;
      break;
    case kTypeFifo:
      m |= kModeNamedPipe;
      break;
    default:
      break;
  }
  return m;
}

// Works on the text alone and doesn't look at links. lexically_normal turns a/b/.. into a/, hence
// the trimmed slash; the size test keeps a bare root.
std::string Clean(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Resolves a relative target against the working directory without leaving it.
platform::core::Result<std::string> ResolveTarget(const std::string& dir) {
  std::string cleaned = Clean(dir);
  if (!cleaned.empty() && cleaned[0] == '/') return cleaned;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return OsError("getwd", ".", errno);
  // Leading ".." components cannot climb above the working directory.
  std::string rel = Clean("/" + cleaned);
  // With /w as the working directory, ../../x becomes /../../x, then /x, and the result is /w/x.
  return Clean(std::string(buf) + rel);
}

// mkdir -p with mode 0750 for every directory it creates.
Error MkdirAll(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts as one here.
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : OsError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash))) return e;
  }
  if (::mkdir(path.c_str(), 0750) != 0) {
    const int err = errno;
    // Another process may have made the directory since the stat above. The error was saved first
    // because lstat can overwrite errno.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, err);
  }
  return Error();
}

Error WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  // write may take only part of the data, so p and n advance until nothing is left.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    if (static_cast<size_t>(w) > n) return Error::New("invalid write result");
    if (w == 0) return Error::New("short write");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

}  // namespace

TarOption WithMaxUntarSize(int64_t size) {
  // A negative size turns the limit off; 0 allows only entries that declare no data.
  return [size](TarOpts& o) { o.max_untar_size = size; };
}
TarOption WithSkipSymlinks() {
  return [](TarOpts& o) { o.skip_symlinks = true; };
}

bool ValidRelPath(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name[0] == '/') return false;
  // A plain substring test, so a../b is refused as well as a/../b.
  return name.find("../") == std::string_view::npos;
}

std::string ModeString(int64_t tar_mode, char typeflag) {
  // Position i holds the letter for bit i: a character device with mode 0600 has bits 5 and 10 set
  // and prints as Dcrw-------.
  static const char kLetters[] = "dalTLDpSugct?";
  const uint32_t bits = TypeBits(tar_mode, typeflag);
  std::string out;
  for (int i = 0; i < 13; ++i) {
    if (bits & (1u << i)) out.push_back(kLetters[i]);
  }
  if (out.empty()) out.push_back('-');
  static const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out.push_back((tar_mode & (1 << (8 - i))) ? kRwx[i] : '-');
  }
  return out;
}

Error Untar(Source& in, const std::string& dir_in, const std::vector<TarOption>& options) {
  TarOpts opts;
  for (const auto& o : options) o(opts);

  auto dir = ResolveTarget(dir_in);
  if (!dir.ok()) return dir.error();
  struct stat st;
  // A missing target is accepted, as MkdirAll makes it along with the first entry. lstat doesn't
  // follow links, so a target that is itself a link is refused.
  if (::lstat(dir->c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Error::Wrapf(OsError("lstat", *dir, errno), "cannot lstat '{}'", *dir);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::Format("dir '{}' must be a directory", *dir);
  }

  // Declared before the Reader, which reads through this object and must not outlive it.
  std::unique_ptr<GzipSource> gz;
  Source* stream = &in;
  if (!opts.skip_gzip) {
    auto g = GzipSource::Open(in);
    if (!g.ok()) return Error::Wrap(g.error(), "requires gzip-compressed body");
    gz = std::move(*g);
    stream = gz.get();
  }
  Reader tr(*stream);

  // Taken once, so all entries of a run share the same upper bound for their times.
  const auto now = std::chrono::system_clock::now();
  const int64_t now_sec =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t now_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1000000000;

  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  std::unordered_set<std::string> made_dirs;
  int64_t total = 0;
  Header h;
  for (;;) {
    auto more = tr.Next(h);
    if (!more.ok()) return Error::Wrap(more.error(), "tar error");
    if (!*more) return Error();

    // Declared sizes are added before any data is copied, so the entry that crosses the limit is
    // not opened: with a limit of 100, entries of 60 and 50 stop at the second. A sum too large
    // for int64_t becomes the maximum instead of wrapping to a negative number.
    if (__builtin_add_overflow(total, h.size, &total)) total = INT64_MAX;
    if (opts.max_untar_size >= 0 && total > opts.max_untar_size) {
      return Error::Format("tar {} is bigger than max archive size of {} bytes", Quote(h.name),
                           opts.max_untar_size);
    }
    if (!ValidRelPath(h.name)) {
      return Error::Format("tar contained invalid name error {}", Quote(h.name));
    }
    const std::string dest = Clean(*dir + "/" + h.name);
    // Setuid, setgid and sticky are masked out; otherwise a regular file carrying one of them
    // would not give 0.
    const uint32_t type = TypeBits(h.mode, h.typeflag) & kTypeBits;

    if (type == 0) {
      // An archive need not hold entries for parent directories, and PackDirectory writes none.
      // made_dirs saves repeating the check for each file.
      const std::string parent = std::filesystem::path(dest).parent_path().string();
      if (!made_dirs.count(parent)) {
        if (Error e = MkdirAll(parent)) return e;
        made_dirs.insert(parent);
      }
      // The mode applies only when the file is created, and the umask still reduces it.
      int fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                      static_cast<mode_t>(h.mode & 0777));
      if (fd < 0) return OsError("open", dest, errno);
      int64_t written = 0;
      Error copy_err;
      for (;;) {
        auto n = tr.Read(buf.get(), kBufferSize);
        if (!n.ok()) {
          copy_err = n.error();
          break;
        }
        if (*n == 0) break;
        if (Error e = WriteAll(fd, buf.get(), *n, dest)) {
          copy_err = e;
          break;
        }
        written += static_cast<int64_t>(*n);
      }
      if (copy_err) {
        ::close(fd);
        return Error::Wrap(copy_err, "error copying buffer");
      }
      // Some file systems report a failed write only at close.
      if (::close(fd) != 0) {
        return Error::Wrapf(OsError("close", dest, errno), "error writing to {}", dest);
      }
      // Reader keeps the declared size for types without data, so the two can differ even when the
      // copy loop ended normally.
      if (written != h.size) {
        return Error::Format("only wrote {} bytes to {}; expected {}", written, dest, h.size);
      }
      timespec ts[2];
      // A time ahead of the clock is replaced by the start time of the run.
      if (h.mtime > now_sec || (h.mtime == now_sec && h.mtime_nsec > now_nsec)) {
        ts[0] = {static_cast<time_t>(now_sec), static_cast<long>(now_nsec)};
      } else {
        ts[0] = {static_cast<time_t>(h.mtime), static_cast<long>(h.mtime_nsec)};
      }
      ts[1] = ts[0];
      // Comes after the last write, which would otherwise set the modification time again.
      if (::utimensat(AT_FDCWD, dest.c_str(), ts, 0) != 0) {
        return Error::Wrapf(OsError("chtimes", dest, errno), "error changing file time {}", dest);
      }
    } else if (type & kModeDir) {
      // The entry's own mode and time are not applied; a new directory gets the mode that MkdirAll
      // uses.
      if (Error e = MkdirAll(dest)) return e;
      made_dirs.insert(dest);
    } else if (type & kModeSymlink) {
      // Any data the entry carries is passed over by the following call of Next.
      if (opts.skip_symlinks) continue;
      return Error::Format("tar file entry {} is a symlink, which is not allowed in this context",
                           h.name);
    } else {
      return Error::Format("tar file entry {} contained unsupported file type {}", h.name,
                           ModeString(h.mode, h.typeflag));
    }
  }
}

}  // namespace pkg::tar
