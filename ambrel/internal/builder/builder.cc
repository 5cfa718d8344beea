/*
 * Builds one output artifact: it stages the files through ApplyCopyOperations, lists them, hashes
 * names and contents, and archives the staging directory under a name taken from that hash. The
 * steps depend on each other in that order, since the hash needs the finished staging tree and the
 * archive's file name needs the hash. The lock is held around the archiving alone, after the
 * artifact's directory was made.
 */
#include "ambrel/internal/builder/builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "pkg/fsroot/root.h"
#include "platform/core/os_error.h"
#include "platform/digest/checksum.h"

namespace ambrel::builder {

namespace fs = std::filesystem;
using platform::core::OsError;

namespace {

// The files below dir (not directories), relative and "/"-separated.
Error ListFiles(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  const std::string abs = rel.empty() ? dir : dir + "/" + rel;
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return OsError("open", abs, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no defined order; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string child = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a directory is listed as an entry and not
    // descended into.
    if (::lstat((dir + "/" + child).c_str(), &st) != 0) return OsError("lstat", child, errno);
    if (S_ISDIR(st.st_mode)) {
      if (Error e = ListFiles(dir, child, out)) return e;
    } else {
      out.push_back(child);
    }
  }
  return Error();
}

}  // namespace

Result<std::string> DirHash(const std::vector<std::string>& names_in,
                            const std::function<Result<int>(const std::string&)>& open) {
  std::vector<std::string> names = names_in;
  std::sort(names.begin(), names.end());
  // Adler-32 of no data is 1, the start value for the running sums and the result when there are
  // no names.
  uint32_t outer = platform::digest::Adler32("");
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  for (const auto& name : names) {
    // Each name ends its line with a newline, so one inside a name could make different file sets
    // give the same text.
    if (name.find('\n') != std::string::npos) {
      return Error::New("filenames with newlines are not supported");
    }
    auto fd = open(name);
    if (!fd.ok()) return fd.error();
    pkg::fsroot::FdCloser closer(*fd);
    uint32_t sum = platform::digest::Adler32("");
    for (;;) {
      ssize_t n = ::read(*fd, buf.get(), 256 * 1024);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return OsError("read", name, errno);
      if (n == 0) break;
      sum = platform::digest::Adler32(std::string_view(buf.get(), static_cast<size_t>(n)), sum);
    }
    // A file holding "abc" has the sum 0x24d0127, so as app/x.txt it adds the line "24d0127
    // app/x.txt".
    outer = platform::digest::Adler32(fmt::format("{:x}  {}\n", sum, name), outer);
  }
  return std::to_string(outer);
}

Result<Artifact> ArtifactBuilder::Build(const Context& ctx,
                                        const api::v1beta1::OutputArtifact& spec,
                                        const std::map<std::string, std::string>& sources,
                                        const std::string& ns, const std::string& workspace) const {
  // Outputs are staged apart from the sources, so an output named like a
  // source alias never stages inside that source's files.
  const std::string staging = workspace + "/artifacts/" + spec.name;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) {
    return Error::Wrap(OsError("mkdir", staging, ec.value()), "failed to create staging dir");
  }
  if (Error e = ApplyCopyOperations(ctx, spec.copy, sources, staging)) {
    return Error::Wrap(e, "failed to apply copy operations");
  }
  std::vector<std::string> files;
  Error listed = ListFiles(staging, "", files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(spec.name + "/" + f);
  // A listing error is handed on as the hash result, so both failures get the one message below.
  auto hash = listed ? Result<std::string>(listed)
                     : DirHash(names, [&](const std::string& name) -> Result<int> {
                         // Cuts the output name off again: for output "app", "app/a/b" becomes
                         // staging + "/a/b".
                         const std::string path = staging + name.substr(spec.name.size());
                         int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                         if (fd < 0) return OsError("open", path, errno);
                         return fd;
                       });
  if (!hash.ok()) return Error::Wrap(hash.error(), "failed to hash staging dir");

  Artifact artifact =
      storage_->NewArtifactFor("ExternalArtifact", ns, spec.name, spec.revision, *hash + ".tar.gz");
  if (Error e = storage_->MkdirAll(artifact)) {
    return Error::Wrap(e, "failed to create artifact directory");
  }
  auto unlock = storage_->Lock(artifact);
  if (!unlock.ok()) return Error::Wrap(unlock.error(), "failed to acquire artifact lock");
  // The outcome is kept and not returned at once, so that the unlock runs on failure too.
  Error archived = storage_->Archive(artifact, staging, storage::SourceIgnoreFilter({}, staging));
  (*unlock)();
  if (archived) return Error::Wrap(archived, "failed to create artifact");
  // Has to follow Archive, which is handed the artifact; the result replaces the spec's revision
  // passed to NewArtifactFor.
  artifact.revision = "latest@" + artifact.digest;
  return artifact;
}

}  // namespace ambrel::builder
