// qvsum: prints the digest of each file like sha256sum and b3sum do
// ("<hex>  <name>"), so the digest layer can be timed against them.
//
//   qvsum --algo sha256|sha1|sha384|sha512|blake3 [--num-threads N] FILE...
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/digest/digest.h"
#include "platform/flags/flag_set.h"

namespace {

using platform::digest::Algorithm;
using platform::digest::Hasher;

// BLAKE3 hashes from the file mapped into memory (threads read their parts
// of it at once, and at its speed the copy of a read costs more than the
// page faults); the SHA family reads through a buffer that stays in cache,
// and so do files that cannot be mapped (pipes, empty files).
bool HashFile(const std::string& path, Hasher& hasher, bool mapped) {
  int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = true;
  if (mapped && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      ::madvise(map, size, MADV_SEQUENTIAL);
      hasher.Update(std::string_view(static_cast<const char*>(map), size));
      ::munmap(map, size);
      if (fd != STDIN_FILENO) ::close(fd);
      return true;
    }
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string buf(256 << 10, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  platform::flags::FlagSet fs("qvsum");
  std::string algo;
  int threads = 0;
  fs.String("algo", &algo, "sha256", "Digest `algorithm`: sha1, sha256, sha384, sha512, blake3.");
  fs.Int("num-threads", &threads, 0,
         "Threads for blake3; 0 uses one per processor, 1 hashes on the main thread.");
  auto outcome = fs.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();
  auto algorithm = platform::digest::ParseAlgorithm(algo);
  if (!algorithm.ok()) {
    std::fprintf(stderr, "qvsum: %s: %s\n", algo.c_str(), algorithm.error().text().c_str());
    return 2;
  }
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::string> files = fs.Args();
  if (files.empty()) files.push_back("-");
  int status = 0;
  for (const std::string& file : files) {
    Hasher hasher(*algorithm);
    hasher.SetThreads(threads);
    if (!HashFile(file, hasher, *algorithm == Algorithm::kBLAKE3)) {
      std::perror(("qvsum: " + file).c_str());
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", hasher.HexDigest().c_str(), file.c_str());
  }
  return status;
}
