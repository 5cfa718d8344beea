// OpenPGP keys for SOPS data keys, through gpgme and GnuPG: a private
// keyring home per use, keys imported from armoured text, and the data key
// decrypted from an armoured PGP message.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::sops {

// A private keyring home: a new directory (mode 0700) with a short name
// under $TMPDIR (GnuPG's socket paths must stay short). Destroying it stops
// the gpg-agent that GnuPG started for it and removes it with the keys.
class GnuPGHome {
 public:
  static core::Result<GnuPGHome> New();
  GnuPGHome(GnuPGHome&& other) noexcept;
  GnuPGHome& operator=(GnuPGHome&&) = delete;
  GnuPGHome(const GnuPGHome&) = delete;
  ~GnuPGHome();

  const std::string& path() const { return path_; }

  // Imports armoured public or private keys; text without a key is an error.
  core::Error Import(std::string_view armored);

  // The plain content of an armoured (or binary) PGP message, opened with a
  // private key of this home.
  core::Result<std::string> Decrypt(std::string_view message) const;

  // An armoured PGP message of `plain` for the key with this fingerprint,
  // whose public key this home holds.
  core::Result<std::string> Encrypt(std::string_view plain, const std::string& fingerprint) const;

 private:
  explicit GnuPGHome(std::string path) : path_(std::move(path)) {}
  std::string path_;
  // Whether GnuPG may have started an agent for this home.
  mutable bool used_ = false;
};

}  // namespace platform::sops
