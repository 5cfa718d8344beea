// The artifact file server: read-only static files of the storage root over
// plain HTTP, streamed with a fixed buffer.
#pragma once

#include <memory>
#include <string>

#include "ambrel/internal/storage/storage.h"
#include "platform/http/server/server.h"

namespace ambrel::storage {

// The request handler over root: GET and HEAD of a regular file below it.
// Paths holding ".." in any spelling, and files reached through a link that
// leaves the root, answer 404; there are no directory listings.
Result<platform::http::server::Handler> FileServer(const std::string& root);

// Serves options->StoragePath on options->StorageAddress until ctx ends;
// returns a listen or serve failure, else the result of a graceful
// shutdown that takes at most 5 seconds. `on_listening` gets the bound
// address.
Error Start(const Context& ctx, const Options* options,
            const std::function<void(const std::string&)>& on_listening = {});

}  // namespace ambrel::storage
