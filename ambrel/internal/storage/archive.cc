// The archive writer: a gzip-compressed tar of a directory whose entries
// depend only on names, kinds, executable bits and contents, so the same tree
// always gives the same bytes and digest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "ambrel/internal/storage/storage.h"
#include "pkg/fsroot/root.h"
#include "pkg/sourceignore/sourceignore.h"
#include "pkg/tar/writer.h"
#include "platform/core/os_error.h"

namespace ambrel::storage {

using platform::core::OsError;
namespace ignore = pkg::sourceignore;

// The returned filter answers true for a path to leave out. It matches the full paths that
// ArchiveWalk passes, so domain should be the archived directory itself: patterns then apply below
// it and not to its own name. The matcher is shared into the closure and lives as long as the
// filter does.
ArchiveFileFilter SourceIgnoreFilter(const std::vector<std::string>& patterns,
                                     const std::string& domain) {
  const ignore::PathComponents dom = ignore::SplitPath(domain);
  std::vector<ignore::Pattern> ps;
  if (patterns.empty()) {
    auto matcher = std::make_shared<ignore::Matcher>(ignore::NewDefaultMatcher({}, dom));
    return [matcher](const std::string& path, bool is_dir) {
      return matcher->Match(ignore::SplitPath(path), is_dir);
    };
  }
  // Caller patterns are added to the version-control ones and replace the default matcher used for
  // an empty list.
  ps = ignore::VCSPatterns(dom);
  for (const auto& p : patterns) ps.push_back(ignore::Pattern::Parse(p, dom));
  auto matcher = std::make_shared<ignore::Matcher>(std::move(ps));
  return [matcher](const std::string& path, bool is_dir) {
    return matcher->Match(ignore::SplitPath(path), is_dir);
  };
}

namespace {

// Directories 0750; regular files 0700 with any execute bit, else 0600.
int64_t NormalisedMode(const struct stat& st) {
  // Tested first because directories normally carry execute bits and would otherwise get 0700. For
  // files, 0644 becomes 0600 and 0755 becomes 0700.
  if (S_ISDIR(st.st_mode)) return 0750;
  return (st.st_mode & 0111) ? 0700 : 0600;
}

// Walks one tree depth first into a tar writer. The filter and writer are held by reference and
// must outlive the walk; the single buffer can be shared by the recursion because a file is copied
// completely before the next entry starts.
class ArchiveWalk {
 public:
  ArchiveWalk(std::string dir, const ArchiveFileFilter& filter, pkg::tar::Writer& w)
      : dir_(std::move(dir)), filter_(filter), w_(w), buf_(new char[kBuffer]) {}

  // Writes rel ("." for the directory itself) and, for a directory, its
  // entries in byte order.
  Error Walk(const std::string& rel) {
    const std::string abs = rel == "." ? dir_ : dir_ + "/" + rel;
    struct stat st;
    // lstat does not follow links, so a symlink shows up as itself and is skipped below, along
    // with sockets, devices and other special files.
    if (::lstat(abs.c_str(), &st) != 0) return OsError("lstat", abs, errno);
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return Error();
    if (!(filter_ && filter_(abs, is_dir))) {
      if (Error e = WriteEntry(abs, rel, st, is_dir)) return e;
    }
    if (!is_dir) return Error();
    // A directory left out is still entered: the filter decides per entry.
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) return OsError("open", abs, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return OsError("readdirent", abs, err);
    // readdir order depends on the filesystem, so without the sort equal trees could give
    // different digests. The directory is already closed here, so deep trees do not pile up open
    // descriptors.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (Error e = Walk(rel == "." ? n : rel + "/" + n)) return e;
    }
    return Error();
  }

 private:
  static constexpr size_t kBuffer = 256 * 1024;

  Error WriteEntry(const std::string& abs, const std::string& rel, const struct stat& st,
                   bool is_dir) {
    pkg::tar::Header h;
    // Owner and times are not copied from the file, since they would make equal trees differ.
    h.name = rel;
    h.typeflag = is_dir ? pkg::tar::kTypeDir : pkg::tar::kTypeReg;
    h.mode = NormalisedMode(st);
    h.size = is_dir ? 0 : static_cast<int64_t>(st.st_size);
    if (is_dir) return w_.WriteHeader(h);
    int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", abs, errno);
    pkg::fsroot::FdCloser closer(fd);
    if (Error e = w_.WriteHeader(h)) return e;
    // Copies exactly the size announced in the header. A 300 KiB file takes at least two reads, of
    // at most 256 KiB and then the rest; a file that grew is cut at the recorded size, and one
    // that shrank fails.
    int64_t left = h.size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf_.get(), static_cast<size_t>(std::min<int64_t>(left, kBuffer)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return OsError("read", abs, errno);
      if (n == 0) return Error::Format("{} changed size while being archived", abs);
      if (Error e = w_.Write(std::string_view(buf_.get(), static_cast<size_t>(n)))) return e;
      left -= n;
    }
    return Error();
  }

  std::string dir_;
  const ArchiveFileFilter& filter_;
  pkg::tar::Writer& w_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

Error Storage::Archive(Artifact& a, const std::string& dir, const ArchiveFileFilter& filter) const {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Format("invalid dir path: {}", dir);
  }
  // Entries stream through tar, then gzip, into the sink.
  return AtomicWriteFile(
      a,
      [&](const std::function<Error(std::string_view)>& sink) -> Error {
        pkg::tar::GzipSink gz(sink);
        pkg::tar::Writer w(gz.AsSink());
        ArchiveWalk walk(dir, filter, w);
        if (Error e = walk.Walk(".")) return e;
        // The tar end must pass through gzip before the gzip stream is finished, so this order
        // matters, and a failure in either close fails the archive.
        if (Error e = w.Close()) return e;
        return gz.Close();
      },
      0600);
}

}  // namespace ambrel::storage
