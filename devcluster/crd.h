// CustomResourceDefinitions: preparation and validation of the CRD objects,
// accepted names and conditions (NamesAccepted, Established, Terminating),
// and the served resources derived from them.
#pragma once

#include "platform/core/error.h"
#include "platform/json/json.h"

namespace devcluster {

using Json = platform::json::Json;
class Cluster;

// Create-time defaults: status cleared, names.singular/listKind, conversion.
void PrepareCRDCreate(Json& crd);
// The API server's checks of a CRD (names, group, storage version, schema).
platform::core::Error ValidateCRD(const Json& crd);
// Sets status.acceptedNames and the NamesAccepted/Established conditions,
// comparing against the other CRDs of the group. Store lock held.
void EstablishCRD(Json& crd, Cluster& cluster);
// Marks a CRD whose deletion began.
void MarkCRDTerminating(Json& crd);
// Sets a condition (type, status, reason, message), keeping the transition
// time when the status does not change.
void SetCondition(Json& obj, const std::string& type, const std::string& status,
                  const std::string& reason, const std::string& message);

// Kube-aware version priority: true when a sorts before b (v2 > v1 > v1beta1 > v1alpha1).
bool CRDVersionBefore(const std::string& a, const std::string& b);

}  // namespace devcluster
