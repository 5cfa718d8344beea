// The profiling endpoints served on the metrics address: the ten paths under
// "/debug/pprof/", answering with profiles of this process in the pprof
// format.
#pragma once

#include <map>
#include <string>

#include "platform/http/server/server.h"

namespace pkg::runtime::pprof {

using Endpoints = std::map<std::string, platform::http::server::Handler>;

// The process-wide table of the ten profiling paths.
const Endpoints& EndpointsTable();

// The table; switches lock-contention sampling on (rate 5) when it is off,
// leaving a rate set elsewhere alone. Block profiling is never switched on.
Endpoints GetHandlers();

}  // namespace pkg::runtime::pprof
