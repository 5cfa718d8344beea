/*
 * Runs a command under Landlock or bwrap and refuses to run it with neither. RunConfined asks
 * SandboxFor for the sandbox of this run, which starts from the process-wide choice of
 * DetectSandbox and moves away from Landlock when the kernel cannot deny the network. For
 * Landlock, the parent builds a ruleset descriptor that the child applies to itself before the
 * program starts. For bwrap, the command line is rewritten so that bwrap sets up the mounts and
 * namespaces and then starts the program.
 */
#include "pkg/kustomize/sandbox.h"

#include <fcntl.h>
#include <linux/prctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Passed to the kernel as it lies in memory, so the order and width of the fields are fixed.
// Kernels before ABI 4 know only the first field.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};
// The kernel's struct is packed to 12 bytes, so the attribute must stay.
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

// The kernel's Landlock ABI; QV_LANDLOCK_ABI may lower it, so that tests can
// take the paths of older kernels.
int LandlockAbi() {
  long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  int abi = v < 0 ? 0 : static_cast<int>(v);
  // The variable is read on each call, so a change takes effect at once, unlike the cached choice
  // in DetectSandbox. The minimum means that it can lower the ABI but not raise it.
  if (const char* cap = std::getenv("QV_LANDLOCK_ABI"); cap != nullptr && *cap != '\0') {
    abi = std::min(abi, std::atoi(cap));
  }
  return abi;
}

// Rights listed here are denied unless a rule grants them. The set has to match the ABI because
// the kernel rejects a ruleset with rights it does not know; with ABI 3, for example, kRefer and
// kTruncate are in and kIoctlDev is out.
uint64_t HandledFs(int abi) {
  uint64_t all = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                 kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

// The rights that make sense on a single file. The kernel refuses a rule that puts directory
// rights, such as kReadDir, on anything but a directory.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Builds the ruleset in the parent; the child only applies it.
Result<int> BuildRuleset(const Confinement& c) {
  const int abi = LandlockAbi();
  const uint64_t handled = HandledFs(abi);
  RulesetAttr attr{handled, 0};
  size_t attr_size = sizeof(uint64_t);
  if (abi >= 4) {
    attr_size = sizeof attr;
    // Handling the two TCP rights without adding a rule for them denies every TCP bind and
    // connect. With network allowed they stay unhandled and so unrestricted.
    if (!c.network) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  }
  int fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (fd < 0) return OsError("landlock_create_ruleset", "", errno);
  auto add = [&](const std::string& path, uint64_t rights) -> Error {
    // O_PATH gives a handle that only names the place, so no read permission on the file itself is
    // needed.
    int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (pfd < 0) {
      if (errno == ENOENT) return Error();  // nothing to allow
      return OsError("open", path, errno);
    }
    struct stat st;
    if (fstat(pfd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    // A rule may grant only rights that the ruleset handles, so the mask drops, for example,
    // kTruncate on ABI 2.
    PathBeneathAttr rule{rights & handled, pfd};
    long rc = syscall(SYS_landlock_add_rule, fd, kRulePathBeneath, &rule, 0);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(pfd);
    if (rc != 0) return OsError("landlock_add_rule", path, err);
    return Error();
  };
  const uint64_t read = kReadFile | kReadDir;
  // Execution, sockets, FIFOs, device nodes and device ioctls are left out, so they stay denied in
  // writable directories where the ABI handles them. kRefer is needed to rename or link files from
  // one directory to another.
  const uint64_t write = read | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg |
                         kMakeSym | kRefer | kTruncate;
  for (const auto& p : c.read) {
    // The ruleset descriptor belongs to this function until it is returned, so each failure has to
    // close it first.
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

// Runs a real command in new user and network namespaces, because bwrap can be installed on a host
// that forbids unprivileged user namespaces.
bool BwrapWorks() {
  if (::access("/usr/bin/bwrap", X_OK) != 0) return false;
  platform::process::Command probe;
  probe.argv = {"/usr/bin/bwrap", "--ro-bind",     "/",        "/",
                "--unshare-user", "--unshare-net", "/bin/true"};
  auto run = platform::process::Run(platform::core::Context::Background(), probe);
  return run.ok() && run->Succeeded();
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
    // The "-try" form skips sources that do not exist, just as BuildRuleset skips a missing path.
    if (!is_link(p) && p.rfind("/dev/", 0) != 0) out.insert(out.end(), {"--ro-bind-try", p, p});
  }
  for (const auto& p : c.read_exec) {
    if (!is_link(p)) out.insert(out.end(), {"--ro-bind-try", p, p});
  }
  // bwrap applies its mounts in the order given, so a writable directory inside a read-only one
  // has to come after it to stay writable.
  for (const auto& p : c.read_write) {
    if (!is_link(p) && p.rfind("/dev/", 0) != 0) out.insert(out.end(), {"--bind-try", p, p});
  }
  // Merged-/usr systems reach libraries through these links.
  for (const char* l : {"/lib", "/lib64", "/bin", "/sbin"}) {
    char target[256];
    // readlink adds no terminator, so one byte is kept back for it. It fails on a real directory,
    // and then no link is made.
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

}  // namespace

namespace {

std::string WantedSandbox() {
  const char* want = std::getenv("QV_SANDBOX");
  return want ? want : "";
}

bool BwrapUsable() {
  // The probe starts a process, so its result is kept for the life of this one.
  static const bool works = BwrapWorks();
  return WantedSandbox() != "landlock" && works;
}

// The sandbox for one run: Landlock denies connections only from ABI 4 on, so
// a run without network on an older kernel takes bwrap, or none at all.
SandboxKind SandboxFor(const Confinement& c) {
  const SandboxKind kind = DetectSandbox();
  // On ABI 3, a run with network keeps Landlock, and one without goes to bwrap.
  if (kind != SandboxKind::kLandlock || c.network || LandlockAbi() >= 4) return kind;
  return BwrapUsable() ? SandboxKind::kBwrap : SandboxKind::kNone;
}

}  // namespace

SandboxKind DetectSandbox() {
  // Decided at the first call, so later changes to QV_SANDBOX do not alter this value.
  static const SandboxKind kind = [] {
    const std::string w = WantedSandbox();
    if (w == "none") return SandboxKind::kNone;
    // ABI 2 is the minimum because ABI 1 denies any rename or link into another directory.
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
  // SandboxFor gave up on a working Landlock, so the cause is the network and the message says so.
  // The next check covers hosts with no usable sandbox at all.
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
  int ruleset = -1;
  if (kind == SandboxKind::kLandlock) {
    auto r = BuildRuleset(c);
    if (!r.ok()) return Error::Wrap(r.error(), "failed to set up the build sandbox");
    ruleset = *r;
  }
  platform::process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = env_in;
  cmd.dir = dir;
  if (ruleset >= 0) {
    cmd.in_child = [ruleset] {
      // The kernel lets an unprivileged process restrict itself only after no_new_privs is set, so
      // this order is required. A false result reports that the confinement was not applied.
      return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
             syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    };
  }
  auto run = platform::process::Run(ctx, cmd);
  // The parent's copy is closed whether or not the run succeeded.
  if (ruleset >= 0) ::close(ruleset);
  return run;
}

}  // namespace pkg::kustomize
