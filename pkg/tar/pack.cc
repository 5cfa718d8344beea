/*
 * Walks a directory tree, sorts what it found by path and streams it as tar data through gzip into
 * a sink. Collect gathers paths, sizes and execute bits first, because the order must be settled
 * before the first entry is written. PackDirectory then copies the files one after another behind
 * their headers, so one file is open at a time and none is held whole in memory.
 */
#include "pkg/tar/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "pkg/tar/tar.h"
#include "platform/core/os_error.h"

namespace pkg::tar {

using platform::core::Error;
using platform::core::OsError;

namespace {

struct FileEntry {
  std::string rel;
  bool executable;
  int64_t size;
};

// Collects the regular files below dir, without following links.
Error Collect(const std::string& root, const PackOptions& opts, std::vector<FileEntry>& out) {
  // A stack of directories still to read, relative to root. The visiting order doesn't matter,
  // because the sort at the end settles the result.
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    const std::string rel_dir = std::move(todo.back());
    todo.pop_back();
    const std::string abs_dir = rel_dir.empty() ? root : root + "/" + rel_dir;
    DIR* d = ::opendir(abs_dir.c_str());
    if (d == nullptr) return OsError("open", abs_dir, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const auto& n : names) {
      const std::string rel = rel_dir.empty() ? n : rel_dir + "/" + n;
      struct stat st;
      if (::lstat((root + "/" + rel).c_str(), &st) != 0)
        return OsError("lstat", root + "/" + rel, errno);
      const bool is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISREG(st.st_mode)) continue;
      if (opts.skip && opts.skip(rel, is_dir)) continue;
      if (is_dir) {
        todo.push_back(rel);
      } else {
        // One execute bit for anyone is enough, so a file with mode 0700 is later packed as 0755.
        out.push_back({rel, (st.st_mode & 0111) != 0, static_cast<int64_t>(st.st_size)});
      }
    }
  }
  // readdir gives no fixed order. Whole paths are compared byte by byte, so b-x comes before b/c:
  // '-' is 0x2d and '/' is 0x2f.
  std::sort(out.begin(), out.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; });
  return Error();
}

}  // namespace

Error PackDirectory(const std::string& dir, const Sink& out, const PackOptions& options) {
  std::vector<FileEntry> files;
  if (Error e = Collect(dir, options, files)) return e;
  GzipSink gz(out, options.level);
  Writer w(gz.AsSink());
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.rel;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", path, errno);
    Header h;
    h.name = f.rel;
    h.mode = f.executable ? 0755 : 0644;
    h.size = f.size;
    Error err = w.WriteHeader(h);
    // The header has already promised f.size bytes, so no more than that is copied: a file that
    // has grown is cut there, and one that has shrunk is an error.
    int64_t left = f.size;
    while (!err && left > 0) {
      ssize_t n = ::read(fd, buf.get(), static_cast<size_t>(std::min<int64_t>(left, kBufferSize)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        err = OsError("read", path, errno);
      else if (n == 0)
        err = Error::Format("{} changed size while being packed", path);
      else {
        err = w.Write(std::string_view(buf.get(), static_cast<size_t>(n)));
        left -= n;
      }
    }
    ::close(fd);
    if (err) return err;
  }
  // The writer is closed first, because whatever it still emits has to pass through gz.
  if (Error e = w.Close()) return e;
  return gz.Close();
}

}  // namespace pkg::tar
