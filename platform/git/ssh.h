// The SSH transport: git runs OpenSSH with a configuration file of our own
// (no user, system or agent settings), the private key decrypted into the
// session directory, and a known_hosts file holding only what the Secret's
// data allows for the one host dialled.
#pragma once

#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/git/knownhosts.h"

namespace platform::git {

// The host-key algorithms offered to the server: the command line's list
// when given, else the types listed in the known_hosts data, where a lone
// "ssh-rsa" also admits its SHA-2 signatures and an authority key admits
// host certificates of its type.
std::vector<std::string> HostKeyAlgorithms(const knownhosts::HostKeyDB* db);

// The OpenSSH known_hosts text for one host: the keys the table accepts
// there, the matching authorities and every revoked key. `alias` names the
// host in the lines (OpenSSH is told to look it up by that name).
std::string KnownHostsFileFor(const knownhosts::HostKeyDB& db, const knownhosts::Address& a,
                              const std::string& alias);

// OpenSSH's refusal of a host key, condensed to one line; empty when the
// text holds none.
std::string HostKeyRefusal(std::string_view ssh_stderr);

}  // namespace platform::git
