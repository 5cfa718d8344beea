/*
 * Checks Run, Child and the environment helpers against real programs such as cat, sh and sleep.
 * The table tests compare output and exit codes or expected start errors, while the process-group
 * tests have a shell leave a helper behind and then look for its pid in /proc. Time limits of 5 s
 * stand against sleeps of 30 s, so a run that wrongly waits for a sleeper fails clearly. Files and
 * pids are kept apart between concurrent test processes by putting getpid() in the names.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace platform::process {
namespace {

using namespace std::chrono_literals;
using core::Context;

// A command for argv, adjusted by `edit`.
Command Cmd(std::vector<std::string> argv, const std::function<void(Command&)>& edit = {}) {
  Command c;
  c.argv = std::move(argv);
  if (edit) edit(c);
  return c;
}

TEST(RunProgram, ArgumentsEnvironmentInputAndDirectory) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string big(1 << 20, 'x');  // more than a pipe holds, both ways at once
  struct Case {
    const char* name;
    Command cmd;
    std::string out;
    int exit_code;
  };
  // The first case comes back unchanged only if no shell interprets it. The large input makes cat
  // block on output unless Run reads and writes in turn. The exact environment has no PATH, yet
  // env is found because the lookup uses the parent's.
  const Case cases[] = {
      {"argument passed as it is", Cmd({"printf", "%s", "a; echo b $HOME"}), "a; echo b $HOME", 0},
      {"exit status", Cmd({"false"}), "", 1},
      {"input to stdin", Cmd({"cat"}, [](Command& c) { c.input = "hello"; }), "hello", 0},
      {"large input and output", Cmd({"cat"}, [&](Command& c) { c.input = big; }), big, 0},
      {"no input reads end of file", Cmd({"cat"}), "", 0},
      {"exact environment",
       Cmd({"env"}, [](Command& c) { c.env = std::vector<std::string>{"ONLY=1"}; }), "ONLY=1\n", 0},
      {"working directory", Cmd({"pwd"}, [&](Command& c) { c.dir = dir; }), dir + "\n", 0},
  };
  for (const Case& c : cases) {
    auto res = process::Run(Context::Background(), c.cmd);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().text();
    EXPECT_EQ(res->out, c.out) << c.name;
    EXPECT_EQ(res->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(res->Succeeded(), c.exit_code == 0) << c.name;
  }
}

TEST(RunProgram, CollectsStandardErrorAndInheritsEnvironment) {
  ::setenv("QV_PROCESS_TEST", "inherited", 1);
  auto env = process::Run(Context::Background(), Cmd({"printenv", "QV_PROCESS_TEST"}));
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_EQ(env->out, "inherited\n");

  // cat starts and then exits non-zero, so this is a successful Run with a failed Outcome; the
  // reason is in err.
  auto missing = process::Run(Context::Background(), Cmd({"cat", "/nonexistent/file"}));
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_NE(missing->err.find("/nonexistent/file"), std::string::npos) << missing->err;
  EXPECT_TRUE(missing->out.empty());
  EXPECT_FALSE(missing->Succeeded());
}

TEST(RunProgram, ProgramsThatCannotStartAreErrors) {
  struct Case {
    const char* name;
    Command cmd;
    core::ErrorKind kind;
  };
  // These fail at different stages: the PATH lookup, execve, chdir, the hook, and the check for an
  // empty argv. The middle three happen in the child and come back through the report pipe.
  const Case cases[] = {
      {"not in PATH", Cmd({"qv-no-such-program"}), core::ErrorKind::kNotFound},
      {"no such path", Cmd({"/nonexistent/program"}), core::ErrorKind::kNotFound},
      {"no such directory", Cmd({"true"}, [](Command& c) { c.dir = "/nonexistent/dir"; }),
       core::ErrorKind::kNotFound},
      {"hook refuses", Cmd({"true"}, [](Command& c) { c.in_child = [] { return false; }; }),
       core::ErrorKind::kUnknown},
      {"empty argument vector", Command(), core::ErrorKind::kUnknown},
  };
  for (const Case& c : cases) {
    auto res = process::Run(Context::Background(), c.cmd);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(res.error().text().starts_with("failed to run"))
        << c.name << ": " << res.error().text();
    // kUnknown in the table means that only the message is checked.
    if (c.kind != core::ErrorKind::kUnknown) {
      EXPECT_TRUE(res.error().Is(c.kind)) << c.name;
    }
  }
}

// True once pid has ended: no such process, or a zombie nobody reaped yet.
bool Gone(pid_t pid) {
  // Up to 100 looks 20 ms apart allow about 2 s for a kill to take effect.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    // The file begins with pid, name and state, so the third word is the state as long as the name
    // has no space. A zombie counts as gone because a killed orphan is reaped by another process,
    // at a time this test does not control.
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RunProgram, DeadlineKillsTheWholeProcessGroup) {
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("qv-process-" + std::to_string(::getpid())))
          .string();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  // The second "sh" becomes $0 and pid_file becomes $1. The shell records the background sleep's
  // pid, then exec turns the shell itself into a sleep, leaving two members in the group. The 300
  // ms deadline has to leave time for the pid to be written.
  auto res = process::Run(
      ctx, Cmd({"sh", "-c", "sleep 30 & echo $! > \"$1\"; exec sleep 30", "sh", pid_file}));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(core::ErrorKind::kDeadlineExceeded)) << res.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::ifstream in(pid_file);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  std::filesystem::remove(pid_file);
  // Killing only the leader would leave this helper asleep for 30 s.
  EXPECT_TRUE(Gone(helper)) << "helper " << helper << " still runs";
}

TEST(RunProgram, HelpersLeftBehindDoNotHoldTheRunOpen) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits standard output, so the pipe stays open after the shell exits;
  // Run returns promptly only because it kills the rest of the group.
  auto res = process::Run(Context::Background(), Cmd({"sh", "-c", "sleep 30 & echo $!"}));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // std::stoi stops at the newline that echo adds.
  const pid_t helper = std::stoi(res->out);
  EXPECT_TRUE(Gone(helper)) << "helper " << helper << " still runs";
}

TEST(RunProgram, OutputLimitEndsTheChild) {
  // yes writes forever, so only the limit can end this run; 1 << 20 is the 1048576 in the message.
  auto res =
      process::Run(Context::Background(), Cmd({"yes"}, [](Command& c) { c.max_output = 1 << 20; }));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().text().find("more than 1048576 bytes"), std::string::npos)
      << res.error().text();
}

TEST(Environment, MergeAndLookPath) {
  // Keys are compared whole, so overriding A leaves AB alone. The replaced A moves to the end, as
  // the old entry is erased and the new one appended.
  EXPECT_EQ(MergeEnvironment({"A=1", "B=2", "AB=3"}, {"A=9", "C=4"}),
            (std::vector<std::string>{"B=2", "AB=3", "A=9", "C=4"}));

  auto sh = LookPath("sh", "/nonexistent:/bin");
  ASSERT_TRUE(sh.ok()) << sh.error().text();
  EXPECT_EQ(*sh, "/bin/sh");
  // The slash makes LookPath return the name without searching, though no such file is needed
  // here.
  EXPECT_EQ(*LookPath("./relative/tool", "/bin"), "./relative/tool");
  EXPECT_TRUE(LookPath("sh", "/nonexistent").error().Is(core::ErrorKind::kNotFound));
}

TEST(BackgroundChild, OutputToFilesWaitSignalAndCleanup) {
  const std::string dir =
      std::filesystem::temp_directory_path().string() + "/child-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Output lands in the files; the exit status is collected.
  auto echo = Child::Start(Cmd({"ls", dir + "/missing", dir}), dir + "/out", dir + "/err");
  // ls gets one missing and one existing path, so a single run writes to both files.
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  auto ended = echo->Wait(10s);
  ASSERT_TRUE(ended.has_value());
  // GNU ls exits with 2 when a path named on the command line cannot be accessed.
  EXPECT_EQ(ended->exit_code, 2);
  // The listing contains "out" itself, because the output files are created before ls starts.
  EXPECT_NE(read(dir + "/out").find("out"), std::string::npos);
  EXPECT_NE(read(dir + "/err").find("missing"), std::string::npos);

  // A running program is not reported as ended; a signal ends it.
  auto sleeper = Child::Start(Cmd({"sleep", "30"}), "", "");
  ASSERT_TRUE(sleeper.ok());
  // A timed-out wait leaves the program and the handle untouched, so it can still be signalled and
  // waited for.
  EXPECT_FALSE(sleeper->Wait(100ms).has_value());
  sleeper->Signal(SIGTERM);
  ended = sleeper->Wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);

  // Dropping the handle kills and reaps it: no process is left with its id.
  int pid = 0;
  {
    auto dropped = Child::Start(Cmd({"sleep", "30"}), "", "");
    ASSERT_TRUE(dropped.ok());
    pid = dropped->pid();
    // The move empties the first handle, so only moved kills the process when the block ends.
    Child moved = std::move(*dropped);
    // Signal 0 delivers nothing and only tests whether the pid exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // A zombie would still accept signal 0, so this failure shows that the process was reaped as
  // well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  auto missing = Child::Start(Cmd({"/nonexistent/program"}), "", "");
  ASSERT_FALSE(missing.ok());
  // The text comes from the child's errno, carried back through the report pipe: Start itself
  // fails and no handle is made.
  EXPECT_EQ(missing.error().text(),
            "failed to run \"/nonexistent/program\": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::process
