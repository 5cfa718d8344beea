/*
 * Runs git in a private temporary directory with its own configuration and credentials. Open
 * creates the directory, AddAuth and AddConfig collect settings, and Exec turns them into
 * environment variables for each git process, so nothing set up later affects a command that has
 * already run. Certificates and keys are written as files inside the directory, and the
 * configuration refers to them by path. They disappear with the Session, so it has to outlive the
 * commands that use them.
 */
#include "platform/git/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/core/strings.h"
#include "platform/git/ssh.h"
#include "platform/http/url.h"

namespace platform::git {

namespace {

std::string TempRoot() {
  // An empty TMPDIR counts as unset; otherwise the template would start at the root directory.
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// A credential helper that answers from the environment, so the password
// never appears in any process's arguments.
constexpr const char* kCredentialHelper =
    "!f() { test \"$1\" = get || exit 0; "
    "printf 'username=%s\\npassword=%s\\n' \"$QV_GIT_USERNAME\" \"$QV_GIT_PASSWORD\"; }; f";

}  // namespace

Result<std::unique_ptr<Session>> Session::Open() {
  std::string tmpl = TempRoot() + "/qv-git-XXXXXX";
  // Replaces the trailing X characters in place, so tmpl holds the real path afterwards and is
  // what the Session keeps.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Error::Format("failed to create git session directory: {}", std::strerror(errno));
  }
  // mkdtemp creates the directory with mode 0700.
  return std::unique_ptr<Session>(new Session(tmpl));
}

// Takes over fd and closes it on success and on failure alike, so the caller must not touch it
// again.
Error WriteAndClose(int fd, std::string_view content, std::string_view name) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A signal may interrupt the call before anything is written; that is a retry, not a failure.
    // Short writes are handled by advancing done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::Format("failed to write {}: {}", name, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Error::Format("failed to write {}: {}", name, std::strerror(errno));
  return {};
}

Session::~Session() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor; the
  // result is ignored.
  std::filesystem::remove_all(dir_, ec);
}

Result<std::string> Session::WriteFile(const std::string& name, const std::string& content,
                                       mode_t mode) {
  std::string path = dir_ + "/" + name;
  // O_EXCL means a name can be used once per session: a second call with the same name fails
  // instead of overwriting. O_CLOEXEC keeps the descriptor out of git processes started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("failed to create {}: {}", name, std::strerror(errno));
  if (Error e = WriteAndClose(fd, content, name)) return e;
  return path;
}

void Session::AddConfig(std::string key, std::string value) {
  config_.emplace_back(std::move(key), std::move(value));
}

Error Session::AddAuth(const std::optional<AuthOptions>& auth, const ProxyOptions& proxy,
                       const http::URL& remote) {
  // git matches "<section>.<url>.<key>" by scheme, host and port.
  const std::string scope = remote.scheme + "://" + remote.host;
  if (auth) {
    // A user name or password takes precedence, and the bearer token is used only when both are
    // empty. TLS files are added in either case.
    if (!auth->username.empty() || !auth->password.empty()) {
      AddConfig("credential.helper", "");
      // Scoped to the remote, so git consults this helper only for that scheme and host. The
      // configuration holds just the script; the values it prints come from the two variables
      // below, which Exec adds to the environment.
      AddConfig("credential." + scope + ".helper", kCredentialHelper);
      secret_env_.push_back("QV_GIT_USERNAME=" + auth->username);
      secret_env_.push_back("QV_GIT_PASSWORD=" + auth->password);
    } else if (!auth->bearer_token.empty()) {
      AddConfig("http." + scope + ".extraHeader", "Authorization: Bearer " + auth->bearer_token);
    }
    // Holds references into auth, so the entries are valid only while auth is; the loop doesn't
    // keep them.
    struct TLSFile {
      const std::string& content;
      const char* name;
      const char* key;
    };
    for (const TLSFile& f : {TLSFile{auth->client_cert, "tls.crt", "sslCert"},
                             TLSFile{auth->client_key, "tls.key", "sslKey"},
                             TLSFile{auth->ca_file, "ca.crt", "sslCAInfo"}}) {
      if (f.content.empty()) continue;
      auto path = WriteFile(f.name, f.content);
      if (!path.ok()) return path.error();
      AddConfig("http." + scope + "." + f.key, *path);
    }
  }
  if (!proxy.url.empty()) {
    auto u = http::ParseURL(proxy.url);
    if (!u.ok()) return Error::Wrap(u.error(), "invalid proxy URL");
    // A separately given user name replaces whatever credentials the proxy URL contains, password
    // included. Without one, the URL's own are left alone.
    if (!proxy.username.empty()) {
      u->username = proxy.username;
      u->password = proxy.password;
      u->has_user = true;
      u->has_password = !proxy.password.empty();
    }
    AddConfig("http.proxy", u->String());
  }
  return {};
}

// Exec with a non-zero exit turned into an error whose text comes from GitMessage. Callers that
// need to look at the exit status themselves use Exec.
Result<process::Outcome> Session::Run(const core::Context& ctx,
                                      const std::vector<std::string>& args, const std::string& dir,
                                      std::string input,
                                      const std::vector<std::string>& extra_env) const {
  auto out = Exec(ctx, args, dir, std::move(input), extra_env);
  if (!out.ok()) return out.error();
  if (!out->Succeeded()) return Error::New(GitMessage(*out));
  return out;
}

Result<process::Outcome> Session::Exec(const core::Context& ctx,
                                       const std::vector<std::string>& args, const std::string& dir,
                                       std::string input,
                                       const std::vector<std::string>& extra_env) const {
  // The list is built from scratch, so of this process's variables only PATH is carried over. The
  // settings that follow switch off system and global configuration and interactive prompts, and
  // limit transports to http, https and ssh.
  std::vector<std::string> env = BaseEnvironment();
  env.insert(env.end(),
             {
                 "GIT_CONFIG_NOSYSTEM=1",
                 "GIT_CONFIG_GLOBAL=/dev/null",
                 "GIT_TERMINAL_PROMPT=0",
                 "GIT_ASKPASS=/bin/false",
                 "SSH_ASKPASS=/bin/false",
                 "SSH_ASKPASS_REQUIRE=never",
                 "GIT_ALLOW_PROTOCOL=http:https:ssh",
                 "GIT_SSH_VARIANT=ssh",
                 // Without an SSH transport set up, ssh must not fall back to files or
                 // keys of the machine.
                 "GIT_SSH_COMMAND=" + (ssh_command_.empty()
                                           ? std::string("ssh -F /dev/null -o IdentityAgent=none "
                                                         "-o IdentityFile=none -o BatchMode=yes "
                                                         "-o StrictHostKeyChecking=yes "
                                                         "-o UserKnownHostsFile=/dev/null "
                                                         "-o GlobalKnownHostsFile=/dev/null")
                                           : ssh_command_),
                 "GIT_CONFIG_COUNT=" + std::to_string(config_.size()),
             });
  // Git reads pairs numbered from 0 up to GIT_CONFIG_COUNT - 1, so count and numbering must agree:
  // two entries give a count of 2 and the suffixes _0 and _1. Passing them this way keeps tokens
  // out of the argument list.
  for (size_t i = 0; i < config_.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config_[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config_[i].second);
  }
  env.insert(env.end(), secret_env_.begin(), secret_env_.end());
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  process::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.input = std::move(input);
  return process::Run(ctx, cmd);
}

std::vector<std::string> Session::BaseEnvironment() const {
  const char* path = std::getenv("PATH");
  // HOME points at the session directory, so lookups under it don't reach the real user's files.
  // LC_ALL=C keeps messages untranslated, which GitMessage needs to recognise them.
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + dir_,
          "LC_ALL=C"};
}

// Picks the most telling text available: a host key refusal found in stderr, then stderr itself,
// then stdout, then the bare exit status.
std::string GitMessage(const process::Outcome& out) {
  if (std::string refused = HostKeyRefusal(out.err); !refused.empty()) return refused;
  std::string text(core::TrimSpace(out.err));
  if (text.empty()) text = std::string(core::TrimSpace(out.out));
  if (text.empty()) text = "git exited with status " + std::to_string(out.exit_code);
  // Git tends to repeat the remote URL in its messages, and that URL may contain a password.
  return http::RedactURLsInText(text);
}

}  // namespace platform::git
