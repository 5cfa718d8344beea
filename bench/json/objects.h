// Deterministic Kubernetes objects of the sizes controllers hold: ConfigMaps
// as the development cluster stores them and Deployments with status.
#pragma once

#include <string>

#include "platform/json/json.h"

namespace bench::json {

platform::json::Json ConfigMap(int i);
platform::json::Json DeploymentWithStatus(int i);
platform::json::Json Pod(int i);

}  // namespace bench::json
