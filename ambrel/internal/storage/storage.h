// The artifact storage of ambrel: archives on local disk under
// "<kind>/<namespace>/<name>/<file>", their download URLs, atomic writes, digest
// checks, per-artifact lock files, the archive writer and garbage collection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/meta/meta.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/digest/digest.h"
#include "platform/flags/flag_set.h"

namespace ambrel::storage {

using pkg::apis::meta::Artifact;
using platform::core::Context;
using platform::core::Duration;
using platform::core::Error;
using platform::core::Result;

// The algorithm of every new artifact digest; sha256 until start-up sets it.
platform::digest::Algorithm Canonical();
void SetCanonical(platform::digest::Algorithm a);
// A registered algorithm by its exact name, else
// "unsupported digest algorithm: <name>".
Result<platform::digest::Algorithm> AlgorithmForName(const std::string& name);

struct Options {
  std::string StoragePath;
  std::string StorageAddress;
  std::string StorageAdvAddress;
  Duration ArtifactRetentionTTL{};
  int ArtifactRetentionRecords = 0;
  std::string ArtifactDigestAlgo;

  // The six storage flags; defaults from STORAGE_PATH, STORAGE_ADDRESS and
  // STORAGE_ADV_ADDR as they are when this runs.
  void BindFlags(platform::flags::FlagSet& fs);
  // "host:port" (or the advertised address as given) clients download from.
  Result<std::string> GetAdvertisedAddress() const;
};

// "<kind lower-cased>/<namespace>/<name>", cleaned.
std::string ArtifactDir(const std::string& kind, const std::string& ns, const std::string& name);
std::string ArtifactPath(const std::string& kind, const std::string& ns, const std::string& name,
                         const std::string& filename);

// Leaves out an archive entry (its path as walked, whether it is a directory).
using ArchiveFileFilter = std::function<bool(const std::string& path, bool is_dir)>;
// The default ignore patterns (version control, then the default list) for
// paths strictly below domain; with patterns, the version-control ones then
// those.
ArchiveFileFilter SourceIgnoreFilter(const std::vector<std::string>& patterns,
                                     const std::string& domain);

class Storage {
 public:
  static Result<std::shared_ptr<Storage>> New(const Options* options);
  ~Storage();

  const std::string& BasePath() const { return base_path_; }
  const std::string& Hostname() const { return hostname_; }

  // The absolute file of an artifact, or "" when it has no path or its path
  // leaves the storage root.
  std::string LocalPath(const Artifact& a) const;
  Artifact NewArtifactFor(const std::string& kind, const std::string& ns, const std::string& name,
                          const std::string& revision, const std::string& filename) const;
  void SetArtifactURL(Artifact& a) const;
  // url with its host (and port) replaced by the advertised address; "" when
  // url does not parse.
  std::string SetHostname(const std::string& url) const;

  Error MkdirAll(const Artifact& a) const;
  Error Remove(const Artifact& a) const;
  // The removed directory ("" when it did not exist) and the removal's error.
  Result<std::string> RemoveAll(const Artifact& a) const;
  // Removes every file of the artifact's directory tree except its own file,
  // directories and symbolic links; returns the removed paths.
  Result<std::vector<std::string>> RemoveAllButCurrent(const Artifact& a) const;
  // An existing regular file, links resolved inside the storage root.
  bool ArtifactExist(const Artifact& a) const;
  // The file hashes, with its digest's own algorithm, to a.digest.
  Error VerifyArtifact(const Artifact& a) const;
  // Takes the artifact's lock file ("<file>.lock"); returns the release.
  Result<std::function<void()>> Lock(const Artifact& a) const;

  // Writes the bytes of `write` (called with a sink) to a temporary file
  // beside the artifact, then moves it into place with mode `mode`; sets
  // digest, size and time on success.
  Error AtomicWriteFile(
      Artifact& a, const std::function<Error(const std::function<Error(std::string_view)>&)>& write,
      unsigned mode) const;
  // AtomicWriteFile of the bytes of fd, leaving the file mode 0600.
  Error Copy(Artifact& a, int fd) const;
  Error CopyFromPath(Artifact& a, const std::string& path) const;
  // Unpacks the artifact's archive and moves its entry sub_path (a file or a
  // directory, confined to the archive) to target.
  Error CopyToPath(const Artifact& a, const std::string& sub_path, const std::string& target) const;
  // Points link_name, in the artifact's directory, at the artifact's file
  // (replacing an older link in one step); returns the link's URL.
  Result<std::string> Symlink(const Artifact& a, const std::string& link_name) const;
  // Packs dir as a normalised tar.gz into the artifact's file.
  Error Archive(Artifact& a, const std::string& dir, const ArchiveFileFilter& filter) const;

  // Garbage collection of the artifact's directory (the artifact's own file
  // is kept).
  Result<std::vector<std::string>> GetGarbageFiles(const Artifact& a, size_t limit, int retain,
                                                   Duration ttl) const;
  // Runs the collection in its own task and waits for it at most `timeout`;
  // the task finishes its deletions even when nobody waits any more.
  Result<std::vector<std::string>> GarbageCollect(const Context& ctx, const Artifact& a,
                                                  Duration timeout) const;

  Duration ArtifactRetentionTTL() const { return ttl_; }
  int ArtifactRetentionRecords() const { return records_; }

 private:
  Storage() = default;
  Result<std::string> RequireLocalPath(const Artifact& a) const;
  // Runs fn on a thread of its own, joined when the storage ends.
  void RunTask(std::function<void()> fn) const;

  std::string base_path_;
  std::string hostname_;
  Duration ttl_{};
  int records_ = 0;
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace ambrel::storage
