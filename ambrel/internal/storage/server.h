// The artifact file server: read-only static files of the storage root over
// plain HTTP. Small files are answered whole on the I/O threads; larger ones
// are sent from a worker thread by sendfile(2).
#pragma once

#include <functional>
#include <string>

#include "ambrel/internal/storage/storage.h"
#include "platform/http/server/server.h"

namespace ambrel::storage {

// The request handlers over root: GET and HEAD of a regular file below it.
// Paths holding ".." in any spelling, and files reached through a link that
// leaves the root, answer 404; there are no directory listings. `quick`
// answers everything but the body of a large file, which it leaves to
// `handler`.
struct FileServerHandlers {
  platform::http::server::Handler handler;
  platform::http::server::QuickHandler quick;
};
Result<FileServerHandlers> FileServer(const std::string& root);

// Serves options->StoragePath on options->StorageAddress until ctx ends;
// returns a listen or serve failure, else the result of a graceful
// shutdown: requests in flight get 5 seconds to finish, then are cut off
// and the shutdown fails. `on_listening` gets the bound address;
// `io_threads` 0 runs one I/O thread per core this process may use.
Error Start(const Context& ctx, const Options* options,
            const std::function<void(const std::string&)>& on_listening = {}, int io_threads = 0);

}  // namespace ambrel::storage
