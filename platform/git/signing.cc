/*
 * Reads armoured OpenPGP key rings and makes detached signatures with them by driving GnuPG
 * through gpgme. The signer's Read, Decrypt and Sign each open a Keyring of their own: it takes a
 * Session, imports the text into a new home under the session directory and is torn down on
 * return. Between calls the signer keeps the armoured text, the passphrase and two facts about the
 * ring. Read and Decrypt learn what they need by signing a probe, and a locked key signs only once
 * Decrypt has stored its passphrase.
 */
#include "platform/git/signing.h"

#include <gpgme.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/core/context.h"
#include "platform/git/session.h"
#include "platform/process/process.h"

namespace platform::git {

namespace {

Error GpgError(gpgme_error_t err) { return Error::New(gpgme_strerror(err)); }

// What the passphrase callback answers with, and whether GnuPG asked.
struct PassphraseHook {
  // Borrowed, so the string must outlive the signing that uses the hook.
  const std::string* passphrase;
  bool asked = false;
};

gpgme_error_t AnswerPassphrase(void* hook, const char*, const char*, int prev_was_bad, int fd) {
  auto* h = static_cast<PassphraseHook*>(hook);
  h->asked = true;
  // Set when GnuPG asks again after a rejected answer; the same passphrase would be rejected
  // again, so the operation is cancelled.
  if (prev_was_bad) return gpg_error(GPG_ERR_CANCELED);
  std::string line = *h->passphrase + "\n";
  if (gpgme_io_writen(fd, line.data(), line.size()) != 0) return gpg_error(GPG_ERR_CANCELED);
  return 0;
}

// A GnuPG context over a home directory of its own holding the key ring; the
// agent GnuPG starts there is stopped and the directory removed at the end.
class Keyring {
 public:
  // Order matters: the context goes first, then the agent is told to stop, and only after this
  // body are the members destroyed, session_ with its directory among them.
  ~Keyring() {
    if (ctx_ != nullptr) gpgme_release(ctx_);
    if (session_) {
      process::Command kill;
      kill.argv = {"gpgconf", "--homedir", home_, "--kill", "gpg-agent"};
      auto [ctx, cancel] =
          core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
      (void)process::Run(ctx, kill);
      cancel();
      // The agent acknowledges the kill before it removes its sockets: wait
      // for that, so the home is not removed while the agent still writes
      // to it.
      for (int i = 0; i < 500 && std::filesystem::exists(home_ + "/S.gpg-agent"); ++i) {
        // 500 rounds of 10 ms limit the wait to about 5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  Error Open(const std::string& armoured) {
    // gpgme wants this call before its others; the function-local static makes it once per
    // process, even with several threads.
    static const bool initialised = [] {
      gpgme_check_version(nullptr);
      return true;
    }();
    (void)initialised;
    auto s = Session::Open();
    if (!s.ok()) return s.error();
    session_ = std::move(*s);
    home_ = session_->dir() + "/gnupg";
    if (::mkdir(home_.c_str(), 0700) != 0) return Error::New("failed to create the GnuPG home");
    if (gpgme_error_t err = gpgme_new(&ctx_)) return GpgError(err);
    // The home is set on this context alone, so the user's own key ring stays out of it.
    if (gpgme_error_t err =
            gpgme_ctx_set_engine_info(ctx_, GPGME_PROTOCOL_OpenPGP, nullptr, home_.c_str())) {
      return GpgError(err);
    }
    gpgme_set_armor(ctx_, 1);
    // Loopback sends passphrase requests to the callback instead of a pinentry program.
    gpgme_set_pinentry_mode(ctx_, GPGME_PINENTRY_MODE_LOOPBACK);
    gpgme_data_t in = nullptr;
    // The final 0 means no copy is made: armoured must stay valid until the import is over.
    if (gpgme_error_t err = gpgme_data_new_from_mem(&in, armoured.data(), armoured.size(), 0)) {
      return GpgError(err);
    }
    gpgme_error_t err = gpgme_op_import(ctx_, in);
    gpgme_data_release(in);
    if (err) return GpgError(err);
    return {};
  }

  // The fingerprints of the keys in the ring (secret ones only when asked).
  Result<std::vector<std::string>> Keys(bool secret) {
    std::vector<std::string> out;
    if (gpgme_error_t err = gpgme_op_keylist_start(ctx_, nullptr, secret ? 1 : 0)) {
      return GpgError(err);
    }
    gpgme_key_t key = nullptr;
    while (gpgme_op_keylist_next(ctx_, &key) == 0) {
      if (key->fpr != nullptr) out.emplace_back(key->fpr);
      gpgme_key_unref(key);
    }
    gpgme_op_keylist_end(ctx_);
    return out;
  }

  // Signs data with the first secret key, answering a passphrase request
  // with hook's passphrase.
  Result<std::string> Sign(std::string_view data, PassphraseHook& hook) {
    auto secret = Keys(true);
    if (!secret.ok()) return secret.error();
    if (secret->empty()) return Error::New("the key ring holds no secret key");
    gpgme_key_t key = nullptr;
    if (gpgme_error_t err = gpgme_get_key(ctx_, secret->front().c_str(), &key, 1)) {
      return GpgError(err);
    }
    gpgme_signers_clear(ctx_);
    gpgme_error_t err = gpgme_signers_add(ctx_, key);
    // The signer list holds its own reference, so this one can go before the error check.
    gpgme_key_unref(key);
    if (err) return GpgError(err);
    gpgme_set_passphrase_cb(ctx_, AnswerPassphrase, &hook);
    gpgme_data_t in = nullptr;
    gpgme_data_t out = nullptr;
    if ((err = gpgme_data_new_from_mem(&in, data.data(), data.size(), 0))) return GpgError(err);
    if ((err = gpgme_data_new(&out))) {
      gpgme_data_release(in);
      return GpgError(err);
    }
    err = gpgme_op_sign(ctx_, in, out, GPGME_SIG_MODE_DETACH);
    gpgme_data_release(in);
    size_t len = 0;
    char* bytes = gpgme_data_release_and_get_mem(out, &len);
    std::string signature(bytes != nullptr ? bytes : "", len);
    gpgme_free(bytes);
    // Checked only now, so that both data objects and the buffer are released on failure too.
    if (err) return GpgError(err);
    return signature;
  }

 private:
  std::unique_ptr<Session> session_;
  std::string home_;
  gpgme_ctx_t ctx_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<OpenPGPSigner>> OpenPGPSigner::Read(std::string armoured) {
  Keyring ring;
  if (Error e = ring.Open(armoured)) return e;
  // The full list comes first to tell two failures apart: a public-only ring lists a key here but
  // none as secret.
  auto keys = ring.Keys(false);
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return Error::New("openpgp: no key found");
  auto secret = ring.Keys(true);
  if (!secret.ok()) return secret.error();
  if (secret->empty()) return Error::New("openpgp: the key ring holds no secret key");
  std::shared_ptr<OpenPGPSigner> signer(new OpenPGPSigner());
  signer->armoured_ = std::move(armoured);
  signer->entities_ = static_cast<int>(keys->size());
  // A signature without a passphrase tells whether the key needs one.
  std::string none;
  PassphraseHook hook{&none};
  auto probe = ring.Sign("probe", hook);
  // A failed probe is an error only if no passphrase was asked for. A locked key asks, gets an
  // empty line, fails to sign and is marked encrypted.
  if (!probe.ok() && !hook.asked) return Error::Wrap(probe.error(), "openpgp: unable to sign");
  signer->encrypted_ = hook.asked;
  return signer;
}

Error OpenPGPSigner::Decrypt(std::string passphrase) {
  Keyring ring;
  if (Error e = ring.Open(armoured_)) return e;
  PassphraseHook hook{&passphrase};
  auto probe = ring.Sign("probe", hook);
  if (!probe.ok()) return Error::Wrap(probe.error(), "openpgp: invalid passphrase");
  // Stored only after the probe has succeeded, so a wrong passphrase leaves the former value in
  // place.
  passphrase_ = std::move(passphrase);
  return {};
}

Result<std::string> OpenPGPSigner::Sign(std::string_view data) const {
  Keyring ring;
  if (Error e = ring.Open(armoured_)) return e;
  PassphraseHook hook{&passphrase_};
  auto signature = ring.Sign(data, hook);
  if (!signature.ok()) return Error::Wrap(signature.error(), "openpgp: unable to sign");
  return signature;
}

}  // namespace platform::git
