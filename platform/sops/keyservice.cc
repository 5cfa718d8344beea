/*
 * Folds a list of key services into one function that opens a master key; the closure owns the
 * list, so it can outlive the caller's copy.
 */
#include "platform/sops/keyservice.h"

namespace platform::sops {

KeyOpener KeyServicesOpener(KeyServices services) {
  return [services = std::move(services)](const MasterKey& key) -> core::Result<std::string> {
    // This is the result for an empty list; otherwise each attempt overwrites it.
    core::Result<std::string> last = core::Error::New("no key service");
    for (const auto& service : services) {
      last = service->Decrypt(core::Context::Background(), DecryptRequest{key, key.enc});
      if (last.ok()) break;
    }
    return last;
  };
}

}  // namespace platform::sops
