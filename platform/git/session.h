// One git invocation context: a private directory (mode 0700, outside any
// work tree) holding the credential files of the operation (mode 0600), and
// the environment every git child gets. Secrets reach git only through that
// environment and those files, never through its arguments. The directory
// is removed when the session ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/git/types.h"
#include "platform/http/url.h"
#include "platform/process/process.h"

namespace platform::git {

struct ProxyOptions {
  std::string url;
  std::string username;
  std::string password;
};

class Session {
 public:
  // A new session with its private directory.
  static Result<std::unique_ptr<Session>> Open();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Adds the transport settings for one remote operation on `remote`: basic
  // or bearer authentication, TLS files and the proxy. Credentials and the
  // client certificate are given only to that remote's scheme, host and
  // port, never to the hosts of submodules or redirects.
  Error AddAuth(const std::optional<AuthOptions>& auth, const ProxyOptions& proxy,
                const http::URL& remote);

  // Adds the SSH transport for one remote operation on `remote`: the key
  // (its passphrase checked here, before any connection), the host keys the
  // known_hosts data allows for that host and the algorithm lists.
  Error AddSSH(const core::Context& ctx, const AuthOptions& auth, const http::URL& remote);

  // Runs git with `args` in `dir` and returns how it ended, whatever its
  // exit status.
  Result<process::Outcome> Exec(const core::Context& ctx, const std::vector<std::string>& args,
                                const std::string& dir, std::string input = {},
                                const std::vector<std::string>& extra_env = {}) const;
  // Exec, with a non-zero exit turned into an error holding git's message
  // (URL credentials redacted).
  Result<process::Outcome> Run(const core::Context& ctx, const std::vector<std::string>& args,
                               const std::string& dir, std::string input = {},
                               const std::vector<std::string>& extra_env = {}) const;

  const std::string& dir() const { return dir_; }

 private:
  explicit Session(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> WriteFile(const std::string& name, const std::string& content,
                                mode_t mode = 0600);
  // The environment every child starts from: nothing inherited but PATH.
  std::vector<std::string> BaseEnvironment() const;
  void AddConfig(std::string key, std::string value);

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> config_;
  std::vector<std::string> secret_env_;
  std::string ssh_command_;
};

// Writes all of content to fd and closes it (also on failure); name is
// what error texts call the file.
Error WriteAndClose(int fd, std::string_view content, std::string_view name);

// The text of a failed git run: its standard error, trimmed, with URL
// credentials redacted.
std::string GitMessage(const process::Outcome& out);

}  // namespace platform::git
