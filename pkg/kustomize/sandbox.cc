#include "pkg/kustomize/sandbox.h"

#include <fcntl.h>
#include <linux/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/os_error.h"

namespace pkg::kustomize {

using platform::core::Error;
using platform::core::OsError;
using platform::core::Result;

namespace {

// Landlock ABI, defined here so the build does not depend on the kernel
// headers' age.
constexpr uint32_t kCreateRulesetVersion = 1;
constexpr int kRulePathBeneath = 1;
constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeChar = 1ull << 6;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kMakeSock = 1ull << 9;
constexpr uint64_t kMakeFifo = 1ull << 10;
constexpr uint64_t kMakeBlock = 1ull << 11;
constexpr uint64_t kMakeSym = 1ull << 12;
constexpr uint64_t kRefer = 1ull << 13;         // ABI 2
constexpr uint64_t kTruncate = 1ull << 14;      // ABI 3
constexpr uint64_t kIoctlDev = 1ull << 15;      // ABI 5
constexpr uint64_t kNetBindTcp = 1ull << 0;     // ABI 4
constexpr uint64_t kNetConnectTcp = 1ull << 1;  // ABI 4

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

// The kernel's Landlock ABI; QV_LANDLOCK_ABI may lower it, so that tests can
// take the paths of older kernels.
int LandlockAbi() {
  long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  int abi = v < 0 ? 0 : static_cast<int>(v);
  if (const char* cap = std::getenv("QV_LANDLOCK_ABI"); cap != nullptr && *cap != '\0') {
    abi = std::min(abi, std::atoi(cap));
  }
  return abi;
}

uint64_t HandledFs(int abi) {
  uint64_t all = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                 kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Builds the ruleset in the parent; the child only applies it.
Result<int> BuildRuleset(const Confinement& c) {
  const int abi = LandlockAbi();
  const uint64_t handled = HandledFs(abi);
  RulesetAttr attr{handled, 0};
  size_t attr_size = sizeof(uint64_t);
  if (abi >= 4) {
    attr_size = sizeof attr;
    if (!c.network) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  }
  int fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (fd < 0) return OsError("landlock_create_ruleset", "", errno);
  auto add = [&](const std::string& path, uint64_t rights) -> Error {
    int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (pfd < 0) {
      if (errno == ENOENT) return Error();  // nothing to allow
      return OsError("open", path, errno);
    }
    struct stat st;
    if (fstat(pfd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    PathBeneathAttr rule{rights & handled, pfd};
    long rc = syscall(SYS_landlock_add_rule, fd, kRulePathBeneath, &rule, 0);
    int err = errno;
    ::close(pfd);
    if (rc != 0) return OsError("landlock_add_rule", path, err);
    return Error();
  };
  const uint64_t read = kReadFile | kReadDir;
  const uint64_t write = read | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg |
                         kMakeSym | kRefer | kTruncate;
  for (const auto& p : c.read) {
    if (Error e = add(p, read)) return ::close(fd), e;
  }
  for (const auto& p : c.read_exec) {
    if (Error e = add(p, read | kExecute)) return ::close(fd), e;
  }
  for (const auto& p : c.read_write) {
    if (Error e = add(p, write)) return ::close(fd), e;
  }
  return fd;
}

bool BwrapWorks() {
  if (::access("/usr/bin/bwrap", X_OK) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const char* argv[] = {"/usr/bin/bwrap", "--ro-bind",     "/",         "/",
                          "--unshare-user", "--unshare-net", "/bin/true", nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The bwrap command line that gives the child the same view as the
// Landlock rules would.
std::vector<std::string> BwrapArgv(const std::vector<std::string>& argv, const std::string& dir,
                                   const Confinement& c) {
  std::vector<std::string> out = {"/usr/bin/bwrap", "--unshare-user", "--unshare-ipc",
                                  "--unshare-pid",  "--unshare-uts",  "--die-with-parent",
                                  "--new-session",  "--dev",          "/dev",
                                  "--proc",         "/proc"};
  if (!c.network) out.push_back("--unshare-net");
  // Links such as /lib -> usr/lib are recreated below rather than bound.
  auto is_link = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // Devices come from bwrap's own /dev: bound device nodes would be unusable.
  for (const auto& p : c.read) {
    if (!is_link(p) && p.rfind("/dev/", 0) != 0) out.insert(out.end(), {"--ro-bind-try", p, p});
  }
  for (const auto& p : c.read_exec) {
    if (!is_link(p)) out.insert(out.end(), {"--ro-bind-try", p, p});
  }
  for (const auto& p : c.read_write) {
    if (!is_link(p) && p.rfind("/dev/", 0) != 0) out.insert(out.end(), {"--bind-try", p, p});
  }
  // Merged-/usr systems reach libraries through these links.
  for (const char* l : {"/lib", "/lib64", "/bin", "/sbin"}) {
    char target[256];
    ssize_t n = readlink(l, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      out.insert(out.end(), {"--symlink", target, l});
    }
  }
  out.insert(out.end(), {"--chdir", dir, "--"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

std::string WantedSandbox() {
  const char* want = std::getenv("QV_SANDBOX");
  return want ? want : "";
}

bool BwrapUsable() {
  static const bool works = BwrapWorks();
  return WantedSandbox() != "landlock" && works;
}

// The sandbox for one run: Landlock denies connections only from ABI 4 on, so
// a run without network on an older kernel takes bwrap, or none at all.
SandboxKind SandboxFor(const Confinement& c) {
  const SandboxKind kind = DetectSandbox();
  if (kind != SandboxKind::kLandlock || c.network || LandlockAbi() >= 4) return kind;
  return BwrapUsable() ? SandboxKind::kBwrap : SandboxKind::kNone;
}

}  // namespace

SandboxKind DetectSandbox() {
  static const SandboxKind kind = [] {
    const std::string w = WantedSandbox();
    if (w == "none") return SandboxKind::kNone;
    if (w != "bwrap" && LandlockAbi() >= 2) return SandboxKind::kLandlock;
    if (BwrapUsable()) return SandboxKind::kBwrap;
    return SandboxKind::kNone;
  }();
  return kind;
}

const char* SandboxName(SandboxKind k) {
  switch (k) {
    case SandboxKind::kLandlock:
      return "landlock";
    case SandboxKind::kBwrap:
      return "bwrap";
    default:
      return "none";
  }
}

Result<ChildResult> RunConfined(const platform::core::Context& ctx,
                                const std::vector<std::string>& argv_in,
                                const std::vector<std::string>& env_in, const std::string& dir,
                                const Confinement& c) {
  const SandboxKind kind = SandboxFor(c);
  if (kind == SandboxKind::kNone && DetectSandbox() == SandboxKind::kLandlock) {
    return Error::New(
        "refusing to run the build engine: Landlock of this kernel cannot deny network access "
        "and no user-namespace sandbox (bwrap) is available",
        platform::core::ErrorKind::kTerminal);
  }
  if (kind == SandboxKind::kNone) {
    return Error::New(
        "refusing to run the build engine unconfined: neither Landlock nor a user-namespace "
        "sandbox (bwrap) is available",
        platform::core::ErrorKind::kTerminal);
  }
  std::vector<std::string> argv =
      kind == SandboxKind::kBwrap ? BwrapArgv(argv_in, dir, c) : argv_in;
  std::vector<std::string> env = env_in;
  int ruleset = -1;
  if (kind == SandboxKind::kLandlock) {
    auto r = BuildRuleset(c);
    if (!r.ok()) return Error::Wrap(r.error(), "failed to set up the build sandbox");
    ruleset = *r;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return OsError("pipe", "", errno);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return OsError("pipe", "", errno);
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  const char* cdir = dir.c_str();

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(cdir) != 0) _exit(126);
    if (ruleset >= 0) {
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
      if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) _exit(126);
    }
    syscall(SYS_close_range, 3, ~0u, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  const int fork_err = errno;
  if (ruleset >= 0) ::close(ruleset);
  if (devnull >= 0) ::close(devnull);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return OsError("fork", argv[0], fork_err);
  }
  setpgid(pid, pid);

  ChildResult res;
  Error ended;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  char buf[64 * 1024];
  while (open_fds > 0) {
    if (ctx.Done()) {
      ended = ctx.Err();
      kill(-pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Wait for the leader without reaping it, so its group id cannot be reused
  // while leftover members of the group are killed.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) return ended;
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace pkg::kustomize
