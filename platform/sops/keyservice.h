// The key-service interface: what the data-key lookup asks to open (or wrap)
// one master key's copy of the data key. A request names the key it is for;
// a service answers for the kinds it handles.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/sops/decrypt.h"
#include "platform/sops/metadata.h"

namespace platform::sops {

struct DecryptRequest {
  std::optional<MasterKey> key;  // none: a request without a key
  std::string ciphertext;        // the key's wrapped data key, as stored
};

struct EncryptRequest {
  std::optional<MasterKey> key;
  std::string plaintext;  // the data key (or a key group's part of it)
};

class KeyService {
 public:
  virtual ~KeyService() = default;
  // The plain data key.
  virtual core::Result<std::string> Decrypt(const core::Context& ctx,
                                            const DecryptRequest& req) = 0;
  // The wrapped data key, as a document stores it for the key.
  virtual core::Result<std::string> Encrypt(const core::Context& ctx,
                                            const EncryptRequest& req) = 0;
};

using KeyServices = std::vector<std::shared_ptr<KeyService>>;

// Opens each master key with the services in turn; the first answer wins,
// else the last service's error.
KeyOpener KeyServicesOpener(KeyServices services);

}  // namespace platform::sops
