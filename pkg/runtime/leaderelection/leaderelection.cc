/*
 * Binds the leader-election settings to command-line flags and derives a name whose short hash
 * suffix depends on a list of extra strings. BindFlags hands the flag set the addresses of the
 * Options members, so the object has to stay in place until parsing is done. GenerateID does not
 * use the options and keeps no state.
 */
#include "pkg/runtime/leaderelection/leaderelection.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace pkg::runtime::leaderelection {

void Options::BindFlags(platform::flags::FlagSet& fs) {
  // The defaults given here repeat the member initializers of Options; a change to one needs the
  // same change in the other.
  fs.Bool("enable-leader-election", &Enable, false,
          "Enable leader election for controller manager. Enabling this will ensure there is only "
          "one active "
          "controller manager.");
  fs.Bool("leader-election-release-on-cancel", &ReleaseOnCancel, true,
          "Defines if the leader should step down voluntarily on controller manager shutdown.");
  fs.Duration("leader-election-lease-duration", &LeaseDuration, std::chrono::seconds(35),
              "Interval at which non-leader candidates will wait to force acquire leadership "
              "(duration string).");
  fs.Duration("leader-election-renew-deadline", &RenewDeadline, std::chrono::seconds(30),
              "Duration that the leading controller manager will retry refreshing leadership "
              "before giving up "
              "(duration string).");
  fs.Duration(
      "leader-election-retry-period", &RetryPeriod, std::chrono::seconds(5),
      "Duration the LeaderElector clients should wait between tries of actions (duration string).");
}

std::string GenerateID(const std::string& base, const std::vector<std::string>& additions) {
  if (base.empty() || additions.empty()) return base;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Nothing marks where one string ends, so {"a", "bc"} and {"ab", "c"} give the same suffix.
  for (const std::string& a : additions) EVP_DigestUpdate(ctx, a.data(), a.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // Each byte is padded to two digits: a first byte of 5 prints as "05", which keeps the suffix at
  // 8 characters.
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", base, digest[0], digest[1], digest[2],
                     digest[3]);
}

}  // namespace pkg::runtime::leaderelection
