// OpenPGP commit signing. A signer holds one secret key read from an
// ASCII-armoured key ring (and its passphrase once given); each signature is
// made by GnuPG (through gpgme) in a private home directory that exists only
// for that signature, so no key material stays on disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::git {

using core::Error;
using core::Result;

class OpenPGPSigner {
 public:
  // Reads an armoured key ring. Fails when it holds no key, or holds keys
  // without their secret part.
  static Result<std::shared_ptr<OpenPGPSigner>> Read(std::string armoured);

  // The number of keys (primary keys with their subkeys) in the ring.
  int entities() const { return entities_; }
  // True when the secret key needs a passphrase.
  bool encrypted() const { return encrypted_; }
  // Unlocks an encrypted key; fails when the passphrase does not open it.
  Error Decrypt(std::string passphrase);

  // A detached, armoured signature over data.
  Result<std::string> Sign(std::string_view data) const;

 private:
  OpenPGPSigner() = default;

  std::string armoured_;
  std::string passphrase_;
  int entities_ = 0;
  bool encrypted_ = false;
};

}  // namespace platform::git
