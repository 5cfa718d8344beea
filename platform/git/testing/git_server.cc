/*
 * Serves bare git repositories over HTTP and HTTPS from a throwaway nginx and fcgiwrap pair, and
 * holds the process and shell helpers that the proxy and SSH test servers also call. The
 * constructor first puts everything on disk (password file, certificates, nginx.conf), then starts
 * the two daemons and polls until they answer. nginx passes requests over a unix socket to
 * git-http-backend, which looks for repositories under the same root directory that
 * CreateRepository writes to. That directory is the shared state: ReadFile and CountRequests look
 * into it, and the destructor stops the daemons before deleting it.
 */
#include "platform/git/testing/git_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::git::testing {

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so the number is not reserved: start the server that uses it
// soon.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// argv needs at least one element, because argv[0] is the program looked up in PATH. The returned
// pid is also the id of the child's process group, which Stop depends on.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the call. The cast only satisfies the
  // parameter type of posix_spawnp.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  // Own process group, so that stopping it reaches forked helpers too; no
  // inherited output descriptors, so a test runner's pipe never stays open.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid, so kill(-pid) in Stop reaches the
  // child and its helpers.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // Failure comes back as the return value, not through errno.
  int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    std::abort();
  }
  return pid;
}

// Signals the whole group, then blocks until its leader has exited and been reaped. The guard
// matters because of the negation: a pid still at -1 would turn into kill(1, ...), which targets
// process 1, and 0 would signal the caller's own group.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The probe is a real connection, closed at once without sending anything, so the server under
// test sees one short connection for each successful call.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

namespace {

// Builds one nginx location block; auth is inserted verbatim as directives, and an empty string
// adds no check. The regex captures what follows the area as PATH_INFO: /basic/x.git/info/refs
// becomes /x.git/info/refs under <root>/repos, so one repository is reachable through every area.
// A body size of 0 lifts nginx's limit, which large pushes would otherwise hit, and
// GIT_HTTP_EXPORT_ALL serves repositories that have no export marker file.
std::string Location(const std::string& area, const std::string& root, const std::string& auth) {
  return "    location ~ ^/" + area + "(/.*)$ {\n" + auth +
         "      client_max_body_size 0;\n"
         "      fastcgi_pass unix:" +
         root +
         "/fcgi.sock;\n"
         "      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;\n"
         "      fastcgi_param GIT_HTTP_EXPORT_ALL \"\";\n"
         "      fastcgi_param GIT_PROJECT_ROOT " +
         root +
         "/repos;\n"
         "      fastcgi_param PATH_INFO $1;\n"
         "      fastcgi_param REMOTE_USER anonymous;\n"
         "      fastcgi_param GIT_PROTOCOL $http_git_protocol;\n"
         "      fastcgi_param QUERY_STRING $query_string;\n"
         "      fastcgi_param REQUEST_METHOD $request_method;\n"
         "      fastcgi_param CONTENT_TYPE $content_type;\n"
         "      fastcgi_param CONTENT_LENGTH $content_length;\n"
         "    }\n";
}

}  // namespace

// The parentheses keep the whole command behind the cd, so "a || b" cannot run b in the wrong
// directory when the cd fails. dir sits inside single quotes and must not contain one.
std::string Sh(const std::string& dir, const std::string& command) {
  std::string full = "cd '" + dir + "' && (" + command + ")";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) std::abort();
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // This is the raw wait status, not the exit code: a command that exits with 1 is reported as
  // 256.
  int status = pclose(p);
  if (status != 0) {
    fprintf(stderr, "command failed (%d): %s\n%s\n", status, command.c_str(), out.c_str());
    std::abort();
  }
  return out;
}

// user and password are pasted into single-quoted shell words, and token into a double-quoted
// nginx string, so none of them may contain the quote that surrounds it.
GitServer::GitServer(std::string user, std::string password, std::string token) {
  char tmpl[] = "/tmp/qv-gitserver-XXXXXX";
  // mkdtemp overwrites the X's in place, which is why tmpl is a writable array.
  root_ = mkdtemp(tmpl);
  std::filesystem::create_directories(root_ + "/repos");
  // nginx creates the last level of its temp paths (tmp/body and so on) but not their parent.
  std::filesystem::create_directories(root_ + "/tmp");
  Sh(root_,
     "printf '%s:%s\\n' '" + user + "' \"$(openssl passwd -apr1 '" + password + "')\" > htpasswd");
  // A test CA with a server certificate for 127.0.0.1 and a client
  // certificate.
  Sh(root_,
     "k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes' && "
     "openssl req -x509 $k -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null && "
     "openssl req $k -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
     "printf 'subjectAltName=IP:127.0.0.1' > san.ext && "
     "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
     "-days 2 -extfile san.ext 2>/dev/null && "
     "openssl req $k -keyout client.key -out client.crt.csr -subj /CN=robot 2>/dev/null && "
     "openssl x509 -req -in client.crt.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
     "-out client.crt -days 2 2>/dev/null");
  port_ = FreePort();
  tls_port_ = FreePort();
  std::ofstream conf(root_ + "/nginx.conf");
  // Without daemon and master mode nginx stays one foreground process, so the pid from Spawn is
  // the server itself.
  conf << "daemon off;\nmaster_process off;\nuser root;\nerror_log " << root_ << "/error.log;\npid "
       << root_ << "/nginx.pid;\nevents {}\nhttp {\n"
       << "  access_log " << root_ << "/access.log;\n"
       << "  client_body_temp_path " << root_ << "/tmp/body;\n"
       << "  fastcgi_temp_path " << root_ << "/tmp/fcgi;\n"
       << "  proxy_temp_path " << root_ << "/tmp/proxy;\n"
       << "  uwsgi_temp_path " << root_ << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << root_ << "/tmp/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
       << Location("anon", root_, "")
       << Location(
              "basic", root_,
              "      auth_basic \"git\";\n      auth_basic_user_file " + root_ + "/htpasswd;\n")
       << Location("bearer", root_,
                   "      if ($http_authorization != \"Bearer " + token + "\") { return 401; }\n")
       << "  }\n"
       << "  server {\n    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
       << "    ssl_certificate " << root_ << "/server.crt;\n"
       << "    ssl_certificate_key " << root_ << "/server.key;\n"
       << "    ssl_client_certificate " << root_ << "/ca.crt;\n"
       << "    ssl_verify_client optional;\n"
       << Location("anon", root_, "")
       << Location(
              "basic", root_,
              "      auth_basic \"git\";\n      auth_basic_user_file " + root_ + "/htpasswd;\n")
       << Location("cert", root_, "      if ($ssl_client_verify != SUCCESS) { return 403; }\n")
       << "  }\n}\n";
  // Flushes the configuration to disk before nginx is started to read it.
  conf.close();
  // The four preforked workers share fcgiwrap's process group, so one Stop ends them all.
  fcgiwrap_ = Spawn({"fcgiwrap", "-c", "4", "-s", "unix:" + root_ + "/fcgi.sock"});
  nginx_ = Spawn({"nginx", "-c", root_ + "/nginx.conf", "-p", root_});
  // Polls for at most 500 rounds of 10 ms, about 5 seconds plus the probes, and then returns
  // whether or not the servers are up. The socket file is checked too, since nginx can accept
  // connections before fcgiwrap has created it.
  for (int i = 0; i < 500 && !(Listening(port_) && Listening(tls_port_) &&
                               std::filesystem::exists(root_ + "/fcgi.sock"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

GitServer::~GitServer() {
  Stop(nginx_);
  Stop(fcgiwrap_);
  // With an error_code, remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string GitServer::CreateRepository(const std::string& name) const {
  std::string dir = root_ + "/repos/" + name + ".git";
  // The hook text passes through C++, the shell's single quotes and printf, and each layer strips
  // some backslashes. What remains in the file is a loop that uses eval to read numbered
  // variables: with a count of 2 it appends GIT_PUSH_OPTION_0 and GIT_PUSH_OPTION_1, one per line.
  // Git runs the hook inside the bare repository, so push-options lands there.
  Sh(root_, "git init -q --bare --initial-branch=main '" + dir + "' && cd '" + dir +
                "' && git config http.receivepack true && "
                "git config receive.advertisePushOptions true && "
                "printf '#!/bin/sh\\ni=0\\nwhile [ $i -lt \"${GIT_PUSH_OPTION_COUNT:-0}\" ]; do "
                "eval echo \\\"\\\\$GIT_PUSH_OPTION_$i\\\" >> push-options; i=$((i+1)); done\\n' "
                "> hooks/pre-receive && chmod +x hooks/pre-receive");
  return dir;
}

std::string GitServer::URL(const std::string& area, const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + area + "/" + name + ".git";
}

// The TLS server block has the areas anon, basic and cert; bearer exists only on the plain HTTP
// port.
std::string GitServer::HTTPSURL(const std::string& area, const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + "/" + area + "/" + name + ".git";
}

// A file that cannot be opened gives an empty string, not an error.
std::string GitServer::ReadFile(const std::string& name) const {
  std::ifstream in(root_ + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the log from its beginning on each call, so the count is cumulative; compare two calls to
// measure one step. nginx logs a request when it finishes, so one still in progress is not
// counted.
int GitServer::CountRequests(const std::string& text) const {
  std::ifstream log(root_ + "/access.log");
  std::string line;
  int n = 0;
  while (std::getline(log, line)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace platform::git::testing
