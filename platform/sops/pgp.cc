/*
 * Imports OpenPGP keys, decrypts and encrypts through GPGME, using a temporary directory as the
 * GnuPG home. Each operation opens its own context on that directory, so imported keys are shared
 * through the files there and not through memory; Import has to come before an operation that
 * needs the key. The `used_` flag records that an operation was begun, and the destructor uses it
 * to decide whether an agent must be stopped before the directory is removed.
 */
#include "platform/sops/pgp.h"

#include <gpgme.h>
#include <locale.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/core/context.h"
#include "platform/core/files.h"
#include "platform/process/process.h"

namespace platform::sops {
namespace {

using core::Error;

// GPGME requires the version check before its other calls, as it also initialises the library.
// NewContext calls this first, and call_once keeps concurrent first uses from racing.
void InitGpgme() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpgme_check_version(nullptr);
    gpgme_set_locale(nullptr, LC_CTYPE, setlocale(LC_CTYPE, nullptr));
  });
}

Error GpgError(std::string_view what, gpgme_error_t err) {
  return Error::Format("{}: {}", what, gpgme_strerror(err));
}

struct CtxDeleter {
  void operator()(gpgme_ctx_t c) const { gpgme_release(c); }
};
struct DataDeleter {
  void operator()(gpgme_data_t d) const { gpgme_data_release(d); }
};
using Ctx = std::unique_ptr<gpgme_context, CtxDeleter>;
using Data = std::unique_ptr<gpgme_data, DataDeleter>;

// A context bound to one keyring home that never asks for a passphrase.
core::Result<Ctx> NewContext(const std::string& home) {
  InitGpgme();
  gpgme_ctx_t raw = nullptr;
  if (gpgme_error_t err = gpgme_new(&raw)) return GpgError("failed to create gpgme context", err);
  // Owned from here on, so the error return below releases the context.
  Ctx ctx(raw);
  if (gpgme_error_t err =
          gpgme_ctx_set_engine_info(ctx.get(), GPGME_PROTOCOL_OpenPGP, nullptr, home.c_str())) {
    return GpgError("failed to set the GnuPG home", err);
  }
  gpgme_set_armor(ctx.get(), 1);
  // Loopback mode sends passphrase requests to a callback instead of a pinentry window. No
  // callback is set, so a key locked with a passphrase makes the operation fail rather than wait
  // for a user.
  gpgme_set_pinentry_mode(ctx.get(), GPGME_PINENTRY_MODE_LOOPBACK);
  return ctx;
}

core::Result<Data> DataFrom(std::string_view bytes) {
  gpgme_data_t raw = nullptr;
  // The last argument makes GPGME copy the bytes, so the data object does not depend on the
  // caller's buffer.
  if (gpgme_error_t err = gpgme_data_new_from_mem(&raw, bytes.data(), bytes.size(), 1)) {
    return GpgError("failed to read data", err);
  }
  return Data(raw);
}

// The bytes a data object holds; it is released.
std::string Text(Data data) {
  size_t size = 0;
  // This call frees the data object itself, hence release() and not get(). The returned buffer has
  // no terminator, so its length comes from `size`, and it must be freed with gpgme_free.
  char* bytes = gpgme_data_release_and_get_mem(data.release(), &size);
  std::string out(bytes != nullptr ? bytes : "", size);
  if (bytes != nullptr) gpgme_free(bytes);
  return out;
}

}  // namespace

core::Result<GnuPGHome> GnuPGHome::New() {
  // Mode 0700, as GnuPG requires.
  auto dir = core::MakeTempDir("", "gpg-");
  if (!dir.ok()) return dir.error();
  return GnuPGHome(std::move(dir).value());
}

GnuPGHome::GnuPGHome(GnuPGHome&& other) noexcept
    : path_(std::move(other.path_)), used_(other.used_) {
  // An empty path marks an object that owns no directory; without this, the moved-from object's
  // destructor would delete the home still in use.
  other.path_.clear();
}

GnuPGHome::~GnuPGHome() {
  if (path_.empty()) return;
  if (used_) {
    // The agent outlives the operations that started it: stop it before its
    // home goes away.
    process::Command kill;
    kill.argv = {"gpgconf", "--homedir", path_, "--kill", "gpg-agent"};
    (void)process::Run(core::Context::Background(), kill);
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

Error GnuPGHome::Import(std::string_view armored) {
  auto ctx = NewContext(path_);
  if (!ctx.ok()) return ctx.error();
  auto data = DataFrom(armored);
  if (!data.ok()) return data.error();
  // Set before the call, because even a failed operation may have started an agent.
  used_ = true;
  if (gpgme_error_t err = gpgme_op_import(ctx->get(), data->get())) {
    return GpgError("failed to import keys", err);
  }
  gpgme_import_result_t result = gpgme_op_import_result(ctx->get());
  if (result == nullptr || result->considered == 0) return Error::New("no OpenPGP keys found");
  // Partial success is enough: one key imported and one refused passes, and so does a key that was
  // already present. It fails when keys were refused and none was imported or unchanged.
  if (result->not_imported > 0 && result->imported == 0 && result->unchanged == 0) {
    return Error::New("the OpenPGP keys could not be imported");
  }
  return {};
}

core::Result<std::string> GnuPGHome::Decrypt(std::string_view message) const {
  auto ctx = NewContext(path_);
  if (!ctx.ok()) return ctx.error();
  auto cipher = DataFrom(message);
  if (!cipher.ok()) return cipher.error();
  gpgme_data_t raw = nullptr;
  if (gpgme_error_t err = gpgme_data_new(&raw)) return GpgError("failed to decrypt", err);
  Data plain(raw);
  used_ = true;
  if (gpgme_error_t err = gpgme_op_decrypt(ctx->get(), cipher->get(), plain.get())) {
    return GpgError("failed to decrypt", err);
  }
  return Text(std::move(plain));
}

core::Result<std::string> GnuPGHome::Encrypt(std::string_view plain,
                                             const std::string& fingerprint) const {
  auto ctx = NewContext(path_);
  if (!ctx.ok()) return ctx.error();
  used_ = true;
  gpgme_key_t key = nullptr;
  // The final 0 asks for the public key, which is all that encryption needs.
  if (gpgme_error_t err = gpgme_get_key(ctx->get(), fingerprint.c_str(), &key, 0)) {
    return GpgError("failed to find the OpenPGP key", err);
  }
  // gpgme_get_key hands over a reference, which this owner drops on every return path. The array
  // below just borrows the pointer.
  std::unique_ptr<_gpgme_key, decltype(&gpgme_key_unref)> owned(key, &gpgme_key_unref);
  auto in = DataFrom(plain);
  if (!in.ok()) return in.error();
  gpgme_data_t raw = nullptr;
  if (gpgme_error_t err = gpgme_data_new(&raw)) return GpgError("failed to encrypt", err);
  Data out(raw);
  // GPGME finds the end of the recipient list by the null entry.
  gpgme_key_t keys[] = {key, nullptr};
  // The key is named by its fingerprint: no web of trust to consult.
  if (gpgme_error_t err =
          gpgme_op_encrypt(ctx->get(), keys, GPGME_ENCRYPT_ALWAYS_TRUST, in->get(), out.get())) {
    return GpgError("failed to encrypt", err);
  }
  return Text(std::move(out));
}

}  // namespace platform::sops
