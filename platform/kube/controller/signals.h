// Shutdown on SIGTERM or SIGINT: the first cancels the returned context so
// the program can stop cleanly; a second ends the process at once with
// exit status 1.
#pragma once

#include "platform/core/context.h"

namespace platform::kube::controller {

// Installs the handlers; call once, early in main.
core::Context SetupSignalHandler();

}  // namespace platform::kube::controller
