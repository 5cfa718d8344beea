/*
 * Maps artifacts to files below one base directory and manages those files: creating, verifying,
 * locking and removing them. File operations first turn the artifact's relative path into a local
 * one and refuse a path that climbs out of the base. Content is written through AtomicWriteFile,
 * which fills in digest, size and time once the file is in place; VerifyArtifact later reads it
 * back against that digest. A new Storage takes its settings from Options, whose advertised
 * address becomes the host in artifact URLs. Background work runs on threads owned by the Storage,
 * which joins them when destroyed.
 */
#include "ambrel/internal/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/fsroot/rename.h"
#include "pkg/fsroot/root.h"
#include "pkg/lockedfile/lockedfile.h"
#include "platform/core/os_error.h"

namespace ambrel::storage {

namespace fs = std::filesystem;
using pkg::fsroot::CleanPath;
using platform::core::OsError;

namespace {

// Process-wide and atomic, since a writer may read it while another thread changes it.
// AtomicWriteFile reads it once per file, so a change affects later writes.
std::atomic<platform::digest::Algorithm> canonical{platform::digest::Algorithm::kSHA256};

// A variable that is set but empty counts as unset and yields the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

}  // namespace

platform::digest::Algorithm Canonical() { return canonical.load(); }
void SetCanonical(platform::digest::Algorithm a) { canonical.store(a); }

Result<platform::digest::Algorithm> AlgorithmForName(const std::string& name) {
  auto a = platform::digest::ParseAlgorithm(name);
  if (!a.ok()) return Error::Wrapping(a.error().text() + ": " + name, a.error());
  return *a;
}

// The environment is read here to form the flag defaults, so a flag on the command line wins over
// the variable, and the variable over the built-in value. The flag set receives pointers into this
// object.
void Options::BindFlags(platform::flags::FlagSet& fs) {
  fs.String("storage-path", &StoragePath, EnvOr("STORAGE_PATH", "/data"),
            "The path to the directory where artifacts will be stored.");
  fs.String("storage-addr", &StorageAddress, EnvOr("STORAGE_ADDRESS", ":9090"),
            "The address the artifact server will bind to.");
  fs.String("storage-adv-addr", &StorageAdvAddress, EnvOr("STORAGE_ADV_ADDR", ""),
            "The in-cluster address the artifact server will advertise to clients.");
  fs.Duration("artifact-retention-ttl", &ArtifactRetentionTTL, std::chrono::minutes(1),
              "The duration after which stale artifacts are garbage collected.");
  fs.Int("artifact-retention-records", &ArtifactRetentionRecords, 2,
         "The maximum number of artifacts to be kept in storage after a garbage collection.");
  fs.String("artifact-digest-algo", &ArtifactDigestAlgo, "sha256",
            "The hashing algorithm used to calculate the digest of artifacts.");
}

Result<std::string> Options::GetAdvertisedAddress() const {
  if (!StorageAdvAddress.empty()) return StorageAdvAddress;
  // host:port, with an IPv6 host in brackets.
  std::string host, port;
  const std::string& a = StorageAddress;
  Error bad =
      Error::Format("invalid storage address \"{}\": address {}: missing port in address", a, a);
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    // The size test must precede the index: in "[::1]" the bracket is the last character and no
    // port follows.
    if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':') return bad;
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) return bad;
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    // The split is at the last colon, so "::1:80" leaves "::1" as host. An IPv6 address without
    // brackets is ambiguous and refused.
    if (host.find(':') != std::string::npos) {
      return Error::Format("invalid storage address \"{}\": address {}: too many colons in address",
                           a, a);
    }
  }
  if (host.empty()) host = "localhost";
  if (host == "0.0.0.0") {
    host = EnvOr("HOSTNAME", "");
    if (host.empty()) {
      char buf[256] = {};
      // The last byte is withheld from gethostname so the zero-filled buffer stays terminated even
      // if the name is cut short.
      if (::gethostname(buf, sizeof(buf) - 1) != 0) {
        return Error::Wrap(OsError("gethostname", "", errno),
                           "0.0.0.0 specified in storage addr but hostname is invalid");
      }
      host = buf;
    }
  }
  // Restores the brackets stripped above, so "[::1]:80" comes out unchanged.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

std::string ArtifactDir(const std::string& kind, const std::string& ns, const std::string& name) {
  std::string k = kind;
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return CleanPath(k + "/" + ns + "/" + name);
}

std::string ArtifactPath(const std::string& kind, const std::string& ns, const std::string& name,
                         const std::string& filename) {
  return CleanPath(ArtifactDir(kind, ns, name) + "/" + filename);
}

// Keeps the background threads together with a flag that tells when each has finished. Destroying
// it joins the threads still running, so it waits for their work to end.
struct Storage::Tasks {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> running;
  // Starts fn on a thread of its own, joining the finished ones first.
  void Run(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // Erasing a jthread joins it. As the flag is already set, this waits at most for the thread's
    // last steps, not for its work; without it, finished threads would pile up.
    std::erase_if(running, [](auto& r) { return r.first->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running.emplace_back(done, std::jthread([fn = std::move(fn), done] {
                           fn();
                           // Set last, after fn has returned. Set earlier, it would let Run block
                           // on a working thread while holding mu.
                           done->store(true);
                         }));
  }
};

// Checks the options before anything is built. The storage directory must already exist, as it is
// not created here; stat follows links, so a link to a directory is accepted.
Result<std::shared_ptr<Storage>> Storage::New(const Options* options) {
  if (options == nullptr) return Error::New("options cannot be nil");
  auto adv = options->GetAdvertisedAddress();
  if (!adv.ok()) return Error::Wrap(adv.error(), "failed to get advertised address");
  struct stat st;
  if (::stat(options->StoragePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Format("invalid dir path: {}", options->StoragePath);
  }
  std::shared_ptr<Storage> s(new Storage());
  s->base_path_ = options->StoragePath;
  s->hostname_ = *adv;
  s->ttl_ = options->ArtifactRetentionTTL;
  s->records_ = options->ArtifactRetentionRecords;
  s->tasks_ = std::make_unique<Tasks>();
  return s;
}

// Destroying tasks_ waits for collections still running, including those whose caller has stopped
// waiting.
Storage::~Storage() = default;

void Storage::RunTask(std::function<void()> fn) const { tasks_->Run(std::move(fn)); }

// Works on the text of the path alone and doesn't touch the disk. Leading slashes are dropped, so
// "/a/b" and "a/b" name the same file. The empty result stands for an empty path, for the base
// directory itself and for a path that climbs out of it, such as "a/../../b".
std::string Storage::LocalPath(const Artifact& a) const {
  if (a.path.empty()) return "";
  std::string rel = CleanPath(a.path);
  while (rel.starts_with("/")) rel = CleanPath(rel.substr(1));
  if (rel == "." || rel == ".." || rel.starts_with("../")) return "";
  return base_path_ + "/" + rel;
}

// Turns the empty result of LocalPath into an error, so that callers don't pass an empty name to a
// system call.
Result<std::string> Storage::RequireLocalPath(const Artifact& a) const {
  std::string p = LocalPath(a);
  if (p.empty()) return Error::Format("artifact path '{}' is not inside the storage", a.path);
  return p;
}

// Fills in path, revision and URL without creating a file. Digest, size and update time are left
// for AtomicWriteFile.
Artifact Storage::NewArtifactFor(const std::string& kind, const std::string& ns,
                                 const std::string& name, const std::string& revision,
                                 const std::string& filename) const {
  Artifact a;
  a.path = ArtifactPath(kind, ns, name, filename);
  a.revision = revision;
  SetArtifactURL(a);
  return a;
}

void Storage::SetArtifactURL(Artifact& a) const {
  if (a.path.empty()) return;
  std::string_view p = a.path;
  while (p.starts_with("/")) p.remove_prefix(1);
  // A configured address that already has a scheme keeps it; otherwise plain http is assumed. An
  // artifact without a path keeps the URL it had.
  if (hostname_.starts_with("http://") || hostname_.starts_with("https://")) {
    a.url = hostname_ + "/" + std::string(p);
  } else {
    a.url = "http://" + hostname_ + "/" + std::string(p);
  }
}

// To be called before the first write of an artifact: AtomicWriteFile creates its temporary file
// in this directory and doesn't make the directory itself.
Error Storage::MkdirAll(const Artifact& a) const {
  auto p = RequireLocalPath(a);
  if (!p.ok()) return p.error();
  const std::string dir = pkg::fsroot::Dir(*p);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return OsError("mkdir", dir, ec.value());
  // Parents that already existed keep their mode; the artifact's own
  // directory is private to the process.
  if (::chmod(dir.c_str(), 0700) != 0) return OsError("chmod", dir, errno);
  return Error();
}

Error Storage::Remove(const Artifact& a) const {
  auto p = RequireLocalPath(a);
  if (!p.ok()) return p.error();
  if (::unlink(p->c_str()) != 0) return OsError("remove", *p, errno);
  return Error();
}

// Deletes the artifact's whole directory, with the other files stored there, and returns its path.
// If there was nothing to delete, the result is an empty string and no error.
Result<std::string> Storage::RemoveAll(const Artifact& a) const {
  auto p = RequireLocalPath(a);
  if (!p.ok()) return p.error();
  const std::string dir = pkg::fsroot::Dir(*p);
  struct stat st;
  // Must be looked up before remove_all, which doesn't treat a missing directory as an error.
  const bool existed = ::lstat(dir.c_str(), &st) == 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return OsError("unlinkat", dir, ec.value());
  return existed ? dir : std::string();
}

// Answers false for a failure of whatever kind, also when the storage root can't be opened. A
// directory at the path doesn't count as an artifact.
bool Storage::ArtifactExist(const Artifact& a) const {
  if (LocalPath(a).empty()) return false;
  auto root = pkg::fsroot::Root::Open(base_path_);
  if (!root.ok()) return false;
  auto st = root->Stat(a.path.starts_with("/") ? a.path.substr(1) : a.path);
  return st.ok() && S_ISREG(st->st_mode);
}

Error Storage::VerifyArtifact(const Artifact& a) const {
  if (a.digest.empty()) return Error::New("artifact has no digest");
  auto d = platform::digest::ParseDigest(a.digest);
  if (!d.ok()) return Error::Wrapf(d.error(), "failed to parse artifact digest '{}'", a.digest);
  if (LocalPath(a).empty()) {
    return Error::Format("artifact path '{}' is not inside the storage", a.path);
  }
  auto root = pkg::fsroot::Root::Open(base_path_);
  if (!root.ok()) return root.error();
  auto fd = root->OpenFile(a.path.starts_with("/") ? a.path.substr(1) : a.path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  pkg::fsroot::FdCloser closer(*fd);
  // The algorithm comes from the recorded digest, not from Canonical(), so artifacts written
  // before a SetCanonical call can still be verified.
  platform::digest::Hasher h(d->algorithm);
  constexpr size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    ssize_t n = ::read(*fd, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", a.path, errno);
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  if (h.HexDigest() != d->hex) return Error::Format("computed digest doesn't match '{}'", a.digest);
  return Error();
}

// Locks through a file named after the artifact with ".lock" added, a suffix that garbage
// collection leaves out of its count. The lock is released by calling the returned function, which
// also keeps the mutex object alive until then.
Result<std::function<void()>> Storage::Lock(const Artifact& a) const {
  auto p = RequireLocalPath(a);
  if (!p.ok()) return p.error();
  auto mutex = std::make_shared<pkg::lockedfile::Mutex>(*p + ".lock");
  auto unlock = mutex->Lock();
  if (!unlock.ok()) return unlock.error();
  return std::function<void()>([mutex, u = std::move(*unlock)] { u(); });
}

namespace {

// A new file "<target><random digits>" beside target, mode 0600.
Result<std::pair<int, std::string>> CreateTemp(const std::string& target) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target + std::to_string(rd() % 1000000000u);
    // O_EXCL makes the open fail if the name is taken, so two writers can't share a temporary
    // file. EEXIST leads to another random number, up to 100 tries; other errors end the search at
    // once.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    if (errno != EEXIST) return OsError("open", name, errno);
  }
  return OsError("open", target, EEXIST);
}

}  // namespace

// Writes to a temporary file beside the target and renames it when complete, so readers of the
// path see the old content or the new. The write callback produces the data by calling the sink as
// often as it likes. On failure the temporary file is removed and the artifact's fields keep their
// values.
Error Storage::AtomicWriteFile(
    Artifact& a, const std::function<Error(const std::function<Error(std::string_view)>&)>& write,
    unsigned mode) const {
  auto p = RequireLocalPath(a);
  if (!p.ok()) return p.error();
  auto tmp = CreateTemp(*p);
  if (!tmp.ok()) return tmp.error();
  auto [fd, tmp_name] = *tmp;
  platform::digest::Hasher hasher(Canonical());
  int64_t written = 0;
  // Hashes and counts the data on its way to the file, which saves reading it back. It refers to
  // local variables of this call, so the callback must not keep it. The loop is needed because
  // write may accept part of the data.
  auto sink = [&, fd = fd, tmp_name = tmp_name](std::string_view data) -> Error {
    hasher.Update(data);
    written += static_cast<int64_t>(data.size());
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return OsError("write", tmp_name, errno);
      off += static_cast<size_t>(n);
    }
    return Error();
  };
  Error err = write(sink);
  // A delayed write error can surface at close, so it is checked before the rename. An earlier
  // error is kept, as it is nearer the cause.
  if (::close(fd) != 0 && !err) err = OsError("close", tmp_name, errno);
  // The file is private while being filled and gets its final mode once complete, still before it
  // becomes visible under its real name. chmod isn't subject to the umask.
  if (!err && ::chmod(tmp_name.c_str(), mode) != 0) err = OsError("chmod", tmp_name, errno);
  if (!err) err = pkg::fsroot::RenameWithFallback(tmp_name, *p);
  if (err) {
    ::unlink(tmp_name.c_str());
    return err;
  }
  // Reached after a successful rename, so these fields describe a file that is in place.
  a.digest = platform::digest::DigestOf(hasher).String();
  a.last_update_time = platform::core::Now();
  a.size = written;
  return Error();
}

}  // namespace ambrel::storage
