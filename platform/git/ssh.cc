/*
 * Prepares everything OpenSSH needs for one remote and reads its host key refusals. AddSSH writes
 * the private key to the session directory, has ssh-keygen strip its passphrase there, reduces the
 * known_hosts data to the lines for the dialled host and writes a configuration that names these
 * files. It ends by setting the ssh command, which points to that configuration. The helpers
 * choose the host key algorithms, build the known_hosts text and quote values for the two syntaxes
 * involved, the configuration file and the shell.
 */
#include "platform/git/ssh.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/git/session.h"

namespace platform::git {

namespace {

// A value in an OpenSSH configuration line, in double quotes when it holds
// white space (OpenSSH reads "none" in quotes as a command name).
Result<std::string> ConfigValue(std::string_view v) {
  // Line breaks are refused because they would end the setting and start another one.
  if (v.find_first_of("\"\n\r") != std::string_view::npos) {
    return Error::Format("invalid value for the ssh configuration: {}", v);
  }
  if (v.find_first_of(" \t") == std::string_view::npos) return std::string(v);
  return "\"" + std::string(v) + "\"";
}

// A word for the shell that git runs GIT_SSH_COMMAND with.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Prints the passphrase from the environment, so the script file itself holds no secret.
constexpr const char* kAskPass = "#!/bin/sh\nprintf '%s\\n' \"$QV_SSH_PASSPHRASE\"\n";

}  // namespace

std::vector<std::string> HostKeyAlgorithms(const knownhosts::HostKeyDB* db) {
  if (!HostKeyAlgos.empty()) return HostKeyAlgos;
  // An empty result makes AddSSH leave the setting out, and OpenSSH's defaults apply.
  if (db == nullptr) return {};
  std::vector<std::string> algos = db->Algorithms();
  if (algos == std::vector<std::string>{"ssh-rsa"}) {
    algos = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  }
  std::vector<std::string> certs;
  for (const std::string& a : db->AuthorityTypes()) {
    std::string name = a + "-cert-v01@openssh.com";
    if (std::find(algos.begin(), algos.end(), name) == algos.end()) certs.push_back(name);
  }
  algos.insert(algos.begin(), certs.begin(), certs.end());
  return algos;
}

std::string KnownHostsFileFor(const knownhosts::HostKeyDB& db, const knownhosts::Address& a,
                              const std::string& alias) {
  std::string out;
  // Revoked keys are written for every host pattern, whichever address is asked for.
  for (const auto& [wire, key] : db.revoked()) out += "@revoked * " + key.AuthorizedForm() + "\n";
  for (const knownhosts::PublicKey& k : db.AuthoritiesFor(a)) {
    out += "@cert-authority " + alias + " " + k.AuthorizedForm() + "\n";
  }
  for (const knownhosts::PublicKey& k : db.KeysFor(a)) {
    out += alias + " " + k.AuthorizedForm() + "\n";
  }
  return out;
}

std::string HostKeyRefusal(std::string_view text) {
  auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (!has("Host key verification failed")) return {};
  // Tested first, so a revoked key is reported as such whatever else the text says.
  if (has("was revoked")) return "ssh: host key verification failed: knownhosts: key is revoked";
  if (has("has changed and you have requested strict checking")) {
    return "ssh: host key verification failed: knownhosts: key mismatch";
  }
  if (has("host key is known") || has("No matching host key")) {
    return "ssh: host key verification failed: knownhosts: key is unknown";
  }
  return "ssh: host key verification failed";
}

Error Session::AddSSH(const core::Context& ctx, const AuthOptions& auth, const http::URL& remote) {
  if (auth.identity.empty()) return Error::New("ssh: no key found");
  std::string identity = auth.identity;
  // OpenSSH can reject a private key file whose last line is not ended.
  if (!identity.ends_with('\n')) identity.push_back('\n');
  auto key_path = WriteFile("id", identity);
  if (!key_path.ok()) return key_path.error();
  auto askpass = WriteFile("askpass", kAskPass, 0700);
  if (!askpass.ok()) return askpass.error();
  // Decrypting the key here checks the passphrase before any connection,
  // and ssh then never needs to ask for it.
  process::Command decrypt;
  // Rewrites the key file in place with an empty new passphrase. The old one is not given as an
  // argument; ssh-keygen gets it from the askpass script.
  decrypt.argv = {"ssh-keygen", "-p", "-q", "-N", "", "-f", *key_path};
  decrypt.env = BaseEnvironment();
  decrypt.env->push_back("SSH_ASKPASS=" + *askpass);
  // Makes OpenSSH use the script even where there is a terminal or no display.
  decrypt.env->push_back("SSH_ASKPASS_REQUIRE=force");
  decrypt.env->push_back("QV_SSH_PASSPHRASE=" + auth.password);
  auto out = process::Run(ctx, decrypt);
  if (!out.ok()) return Error::Wrap(out.error(), "failed to read ssh private key");
  if (!out->Succeeded()) {
    std::string msg(core::TrimSpace(out->err + out->out));
    // Keeps what follows the last ": ", so that "Failed to load key PATH: incorrect passphrase
    // supplied to decrypt private key" loses the path.
    if (size_t colon = msg.rfind(": "); colon != std::string::npos) msg = msg.substr(colon + 2);
    return Error::Format("ssh: failed to read private key: {}", msg);
  }

  knownhosts::Address addr{remote.Hostname(), remote.Port().empty() ? "22" : remote.Port()};
  std::string alias = addr.host;
  std::string known;
  std::vector<std::string> host_algos = HostKeyAlgorithms(nullptr);
  // Without data the known_hosts file stays empty, and strict checking then refuses the host.
  if (!auth.known_hosts.empty()) {
    auto db = knownhosts::HostKeyDB::Read(auth.known_hosts);
    if (!db.ok()) return db.error();
    known = KnownHostsFileFor(*db, addr, alias);
    host_algos = HostKeyAlgorithms(&*db);
  }
  auto known_path = WriteFile("known_hosts", known);
  if (!known_path.ok()) return known_path.error();

  std::vector<std::pair<std::string, std::string>> settings = {
      {"User", auth.username},
      {"IdentityFile", *key_path},
      {"IdentitiesOnly", "yes"},
      {"IdentityAgent", "none"},
      {"UserKnownHostsFile", *known_path},
      {"GlobalKnownHostsFile", "/dev/null"},
      {"StrictHostKeyChecking", "yes"},
      {"HostKeyAlias", alias},
      {"CheckHostIP", "no"},
      {"UpdateHostKeys", "no"},
      {"BatchMode", "yes"},
      {"PreferredAuthentications", "publickey"},
      {"PasswordAuthentication", "no"},
      {"KbdInteractiveAuthentication", "no"},
      {"ForwardAgent", "no"},
      {"ForwardX11", "no"},
      {"ClearAllForwardings", "yes"},
      {"ControlMaster", "no"},
      {"ControlPath", "none"},
      {"ProxyCommand", "none"},
      {"ProxyJump", "none"},
      {"LogLevel", "INFO"},
  };
  if (!host_algos.empty()) settings.emplace_back("HostKeyAlgorithms", core::Join(host_algos, ","));
  if (!KexAlgos.empty()) settings.emplace_back("KexAlgorithms", core::Join(KexAlgos, ","));
  std::string config;
  for (const auto& [name, value] : settings) {
    // The keyword needs a value, so an empty user name gets no line.
    if (name == "User" && value.empty()) continue;
    auto quoted = ConfigValue(value);
    if (!quoted.ok()) return quoted.error();
    config += name + " " + *quoted + "\n";
  }
  auto config_path = WriteFile("ssh_config", config);
  if (!config_path.ok()) return config_path.error();
  // git hands this command to a shell, hence the quoting. Set last, so a failure above leaves the
  // former command.
  ssh_command_ = "ssh -F " + ShellQuote(*config_path);
  return {};
}

}  // namespace platform::git
