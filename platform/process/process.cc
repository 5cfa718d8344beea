/*
 * Starts programs with fork and execve, and either collects their output or leaves them running
 * behind a handle. Run and Child::Start share Spawn, which gives the child its own process group
 * and turns a failed exec into an ordinary error. Run then feeds input and drains both outputs in
 * one poll loop until the pipes close, the context ends or the output limit is passed. Run,
 * Child::Wait and Child's destructor kill the group before reaping its leader: the leader's pid is
 * also the group id, and once reaped it could be reused by an unrelated process.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/core/files.h"
#include "platform/core/os_error.h"
#include "platform/core/strings.h"

extern char** environ;

namespace platform::process {
namespace {

using core::Error;
using core::Result;

// Bounds how long Run can take to notice a finished context or an exited program while the pipes
// are quiet.
constexpr int kPollMillis = 50;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so the descriptor has one owner and is closed once.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  // May be called repeatedly: after the first call fd_ is -1 and nothing is closed.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int p[2];
  // Setting O_CLOEXEC at creation leaves no gap in which another thread's fork and exec could
  // inherit an end and hold the pipe open.
  if (::pipe2(p, O_CLOEXEC) != 0) return core::OsError("pipe", "", errno);
  return Pipe{Fd(p[0]), Fd(p[1])};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The regular-file check is needed because directories can also pass the X_OK test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers refer to the strings inside v, so v must stay alive and unchanged until exec. The
// closing null is how execve finds the end of the array.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child: tells the parent why exec did not happen, then exits.
[[noreturn]] void ReportAndExit(int report_fd, int err, int code) {
  // A write this small to a pipe is atomic, so the parent sees either the whole error number or
  // nothing.
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  _exit(code);
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& overrides) {
  // An entry without "=" is its own key, because substr with npos takes the whole string.
  auto key_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (const auto& kv : overrides) {
    const std::string key = key_of(kv);
    // Every earlier entry with the key goes, duplicates included, and the new one is appended. If
    // overrides repeats a key, the last one therefore remains.
    std::erase_if(base, [&](const std::string& e) { return key_of(e) == key; });
    base.push_back(kv);
  }
  return base;
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) return Error::New("no program given", core::ErrorKind::kInvalid);
  // Existence is not checked here; a bad path shows up later as an exec error.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  size_t start = 0;
  // The <= lets a trailing empty entry be visited. For "/bin:" the second round starts at 5, equal
  // to the size, and yields an empty directory, which means the current one.
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error::New(fmt::format("{}: executable file not found in $PATH", core::Quote(name)),
                    core::ErrorKind::kNotFound);
}

namespace {

// Starts the command with the given standard descriptors in a process group
// of its own; an exec that fails is reported as this call's error.
Result<pid_t> Spawn(const Command& cmd, int in_fd, int out_fd, int err_fd) {
  // Callers have checked that argv is not empty. Parent and child both call setpgid, so the group
  // exists when Spawn returns whichever of them runs first.
  const std::string& name = cmd.argv[0];
  // The search uses this process's PATH, even when cmd.env gives the child a different one.
  const char* path_env = std::getenv("PATH");
  auto program = LookPath(name, path_env ? path_env : "/usr/local/bin:/usr/bin:/bin");
  if (!program.ok()) return Error::Wrap(program.error(), "failed to run");

  // All strings and arrays are built before the fork, because allocating in the child could
  // deadlock on a lock some other thread held at that moment.
  std::vector<std::string> argv = cmd.argv;
  std::vector<std::string> env = cmd.env ? *cmd.env : CurrentEnvironment();
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  const char* c_program = program->c_str();
  const char* c_dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  auto report = MakePipe();
  if (!report.ok()) return Error::Wrap(report.error(), "failed to run " + core::Quote(name));

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int report_fd = report->write.get();
    ::setpgid(0, 0);
    // The copies dup2 makes do not carry the close-on-exec flag, so they survive exec while the
    // original descriptors close.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      ReportAndExit(report_fd, errno, 127);
    }
    // The directory changes before execve, so a relative program path containing "/" is resolved
    // against cmd.dir.
    if (c_dir != nullptr && ::chdir(c_dir) != 0) ReportAndExit(report_fd, errno, 127);
    // A hook can refuse without setting errno; EPERM then gives the parent a real error to report.
    if (cmd.in_child && !cmd.in_child()) ReportAndExit(report_fd, errno ? errno : EPERM, 126);
    // Nothing else of ours reaches the program; the report pipe closes on exec.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(c_program, c_argv.data(), c_env.data());
    ReportAndExit(report_fd, errno, 127);
  }
  // Saved at once, since closing the pipe may overwrite errno.
  const int fork_errno = errno;
  // While the parent held a write end, the read below would never reach end of file after a
  // successful exec.
  report->write.Close();
  if (pid < 0) return core::OsError("fork", name, fork_errno);
  ::setpgid(pid, pid);

  // The report pipe closes empty when exec succeeded.
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &child_errno, sizeof child_errno)) < 0 &&
         errno == EINTR) {
  }
  // A full int means the child failed before or at exec. It is reaped here because the caller gets
  // an error and no pid to wait for.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return core::OsError("failed to run", core::Quote(name), child_errno);
  }
  return pid;
}

}  // namespace

// A context that has already ended returns its error before anything is started. Output gathered
// before a later error is dropped, since only the error is returned.
Result<Outcome> Run(const core::Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Error::New("failed to run: no program given");
  const std::string& name = cmd.argv[0];
  if (Error e = ctx.Err()) return e;

  auto out = MakePipe();
  if (!out.ok()) return Error::Wrap(out.error(), "failed to run " + core::Quote(name));
  auto err = MakePipe();
  if (!err.ok()) return Error::Wrap(err.error(), "failed to run " + core::Quote(name));
  Pipe in;
  // Without input the child reads /dev/null and meets end of file at once; in.write stays -1,
  // which also switches off its poll slot.
  if (!cmd.input.empty()) {
    auto p = MakePipe();
    if (!p.ok()) return Error::Wrap(p.error(), "failed to run " + core::Quote(name));
    in = std::move(*p);
  } else {
    in.read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.read.get() < 0) return core::OsError("open", "/dev/null", errno);
  }

  auto spawned = Spawn(cmd, in.read.get(), out->write.get(), err->write.get());
  // The parent must drop its copies of the child's ends, or the output pipes would never report
  // end of file.
  in.read.Close();
  out->write.Close();
  err->write.Close();
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;

  // A blocking write of large input could deadlock: we would wait for the child to read while it
  // waited for us to drain its output.
  if (in.write.get() >= 0) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  Outcome res;
  Error ended;
  size_t written = 0;
  bool leader_exited = false;
  // poll skips negative descriptors, so setting a slot to -1 retires that stream.
  pollfd fds[3] = {
      {out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  char buf[64 * 1024];
  auto open_fds = [&] { return fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0; };
  auto stop_input = [&] {
    in.write.Close();
    fds[2].fd = -1;
  };
  while (open_fds()) {
    if (ctx.Done()) {
      ended = ctx.Err();
      break;
    }
    int n = ::poll(fds, 3, kPollMillis);
    if (n < 0 && errno != EINTR) {
      ended = core::OsError("poll", name, errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP also leads to a read, because data may remain after the writer closed; only a read
      // of 0 bytes marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    // Exactly max_output bytes are still accepted. The check follows the reads, so the buffers can
    // briefly exceed the limit by up to two 64 KiB chunks.
    if (cmd.max_output > 0 && res.out.size() + res.err.size() > cmd.max_output) {
      ended =
          Error::Format("{} wrote more than {} bytes of output", core::Quote(name), cmd.max_output);
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t w = core::WithoutSigpipe([&] {
        return ::write(fds[2].fd, cmd.input.data() + written, cmd.input.size() - written);
      });
      if (w > 0) written += static_cast<size_t>(w);
      // A full pipe (EAGAIN) or an interruption is retried next round. Any other failure, such as
      // a child that closed its input, just stops the feeding and does not fail the run.
      if (written == cmd.input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        stop_input();
      }
    }
    if (!leader_exited) {
      // Once the program itself has exited, nothing it left behind in its
      // group may hold the pipes open.
      siginfo_t info{};
      // WNOWAIT leaves the exited program as a zombie, keeping its pid reserved. With WNOHANG the
      // call also returns 0 when nothing has ended, so the zeroed info and the si_pid test tell
      // the cases apart.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        leader_exited = true;
        ::kill(-pid, SIGKILL);
        // Only input stops here; the loop goes on draining, so output the program wrote before
        // exiting is kept.
        stop_input();
      }
    }
  }
  // Wait for the leader without reaping it, so its group id cannot be reused
  // while the rest of the group is killed. A program that closed its output
  // early is still waited for, until ctx ends.
  if (ended) ::kill(-pid, SIGKILL);
  for (;;) {
    siginfo_t info{};
    const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((w == 0 && info.si_pid == pid) || (w < 0 && errno != EINTR)) break;
    if (!ended && ctx.Done()) {
      ended = ctx.Err();
      ::kill(-pid, SIGKILL);
    }
    ::poll(nullptr, 0, kPollMillis / 5);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) return ended;
  // One of the two is set: exit 3 gives exit_code 3 and signal 0, while SIGKILL leaves exit_code
  // at -1 and gives signal 9.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

Result<Child> Child::Start(const Command& cmd, const std::string& stdout_path,
                           const std::string& stderr_path) {
  if (cmd.argv.empty()) return Error::New("failed to run: no program given");
  // The files are opened in the parent, so relative paths refer to our directory and not to
  // cmd.dir. The parent's descriptors close on return; the child keeps its own copies.
  auto open_out = [](const std::string& path) {
    return path.empty() ? Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC))
                        : Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  };
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return core::OsError("open", "/dev/null", errno);
  Fd out = open_out(stdout_path);
  if (out.get() < 0) return core::OsError("open", stdout_path, errno);
  Fd err = open_out(stderr_path);
  if (err.get() < 0) return core::OsError("open", stderr_path, errno);
  auto pid = Spawn(cmd, in.get(), out.get(), err.get());
  if (!pid.ok()) return pid.error();
  return Child(*pid);
}

Child::~Child() { KillAndReap(); }

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The program held so far is ended first, since overwriting pid_ would leave it running with
    // no owner.
    KillAndReap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void Child::Signal(int sig) const {
  // The guard matters: kill with -1 would signal every process we are permitted to signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// The state is checked before the deadline, so a zero timeout still makes one check. After a
// status has been returned the handle is empty, and further calls give nullopt at once.
std::optional<Outcome> Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Seen without reaping, so the group id stays ours while the rest of the
    // group is killed.
    siginfo_t info{};
    const int w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid_) break;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  Outcome res;
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

void Child::KillAndReap() {
  // An empty handle holds -1, which the negation below would turn into pid 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace platform::process
