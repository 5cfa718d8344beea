// Checks the emitter against kubectl's own YAML output: the same object,
// fetched from kubectl once as JSON and once as YAML, must be written by Emit
// exactly as kubectl writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/yaml/yaml.h"

namespace platform::yaml {
namespace {

// Runs argv[0] from PATH and returns its standard output; fails the test on
// a non-zero exit.
std::string run(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is captured; standard error stays with the test, so kubectl's messages
    // appear in its log.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    // The pointers lead into `args`, which outlives the exec call. The cast only satisfies
    // execvp's signature.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and buffered output copied from
    // the parent, and 127 makes the status check below fail.
    _exit(127);
  }
  // The parent must drop its write end, or read would never report end of file and the loop would
  // hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child whose output fills the pipe blocks until
  // someone reads it, and would never exit.
  waitpid(pid, &status, 0);
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first. The message
  // uses args[1] and args[2], so callers pass at least three arguments.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1] << " " << args[2];
  return out;
}

// Asks for the client version only, which needs no cluster. A missing program ends in 127 and
// gives false, like any other failure.
bool haveKubectl() {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    // The list of a variadic call must end in a null of type char*, hence the cast.
    execlp("kubectl", "kubectl", "version", "--client", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Works without a cluster, since a client dry run only prints the object. A failed ASSERT leaves
// this helper but not the calling test, so later calls still run.
void expectSameAsKubectl(std::vector<std::string> args) {
  // Options go before any "--" that starts a command line.
  std::vector<std::string> as_json = args, as_yaml = args;
  // Index 2 is just after "kubectl create", giving "kubectl create --dry-run=client -o json
  // deployment web ...".
  as_json.insert(as_json.begin() + 2, {"--dry-run=client", "-o", "json"});
  as_yaml.insert(as_yaml.begin() + 2, {"--dry-run=client", "-o", "yaml"});
  Result<Json> object = json::Parse(run(as_json));
  ASSERT_TRUE(object.ok()) << object.error().text();
  std::string want = run(as_yaml);
  EXPECT_EQ(Emit(*object), want);
  // Reading kubectl's own text back checks the parser separately from Emit.
  Result<Json> back = Parse(want);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, *object);
}

TEST(EmitLikeKubectl, ConfigMapValues) {
  if (!haveKubectl()) GTEST_SKIP() << "kubectl is not on PATH";
  // Every quoting decision kubectl makes for text, apart from the few where
  // this emitter deliberately differs (README): blocks starting with a
  // blank, "<<" and "=", escapes of U+0085, U+2028, BOM and non-BMP text.
  const std::vector<std::string> values = {
      "plain",
      "yes",
      "No",
      "ON",
      "off",
      "y",
      "N",
      "true",
      "null",
      "NULL",
      "~",
      "",
      " ",
      "1",
      "-1",
      "+1",
      "1.0",
      "1.",
      ".5",
      "1e3",
      "0x1F",
      "0o17",
      "0b1",
      "1_000",
      "0755",
      "08",
      ".inf",
      "+.inf",
      ".NaN",
      "1:20",
      "1:2:3",
      "1:70",
      "12:30",
      "2001-12-14",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43",
      "0.1.2",
      "1e",
      "e1",
      "0x",
      "+",
      ".",
      "~x",
      "x~",
      "yes please",
      "nO",
      "oN",
      "é",
      "ñ",
      "\xc2\xa0x",
      "x\xc2\xa0",
      "- x",
      "? x",
      "#",
      "a #b",
      "---",
      "...",
      "--- x",
      "@x",
      "`x",
      "%x",
      "!x",
      "&x",
      "|x",
      ">x",
      "{x",
      "[x",
      "]x",
      "}x",
      ",x",
      "x,",
      "x?",
      "?x",
      ":x",
      "x:",
      "-",
      "--",
      "- ",
      "-x",
      "a:b",
      "x: ",
      "x #",
      "#x",
      "http://x/y?z=1",
      "a\"b",
      "'a'",
      "\"a\"",
      "a'",
      "a\\b",
      "{{ .X }}",
      "${X}",
      "a,b",
      "[a]",
      "a]",
      "a  b",
      "x\ty",
      "\ty",
      "a\x1b"
      "b",
      "\b",
      "line1\nline2\n",
      "no trailing\nnewline",
      "x\n",
      "x\n\n",
      "x\n\n\n",
      "x\n y",
      "x\n\ty",
      "x \n",
      "a\r\nb",
      "x\ny\n ",
      "x\n\xc2\xa0y",
      "trailing \nspace",
      "#!/bin/sh\nset -eu\necho \"$HOME\" # comment\n",
  };
  std::vector<std::string> args = {"kubectl", "create", "configmap", "values"};
  for (size_t i = 0; i < values.size(); ++i) {
    // Keys are padded to three digits, k000, k001 and so on, so that sorted output follows the
    // list and a differing key gives the index of its value. Values travel as command-line
    // arguments and so cannot contain a NUL byte.
    args.push_back(fmt::format("--from-literal=k{:03d}={}", i, values[i]));
  }
  expectSameAsKubectl(args);
}

TEST(EmitLikeKubectl, NestedObjects) {
  if (!haveKubectl()) GTEST_SKIP() << "kubectl is not on PATH";
  // Two images give two containers, and so a list of mappings several levels deep.
  expectSameAsKubectl({"kubectl", "create", "deployment", "web", "--image=nginx:1.25",
                       "--image=busybox", "--replicas=3", "--port=80"});
  // The schedule starts with "*", an indicator, and needs single quotes; everything after "--"
  // becomes the container's command list.
  expectSameAsKubectl({"kubectl", "create", "cronjob", "tick", "--image=busybox",
                       "--schedule=*/5 * * * *", "--", "sh", "-c", "echo 'hi'; date"});
  expectSameAsKubectl({"kubectl", "create", "secret", "generic", "s", "--from-literal=a=b",
                       "--from-literal=c=yes"});
  // Quoting inside a list: "a: b" and "- x" take single quotes, "yes" double quotes, and "echo"
  // none.
  expectSameAsKubectl(
      {"kubectl", "create", "job", "once", "--image=busybox", "--", "echo", "a: b", "yes", "- x"});
}

}  // namespace
}  // namespace platform::yaml
