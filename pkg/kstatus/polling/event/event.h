// The records a status poll produces: the status of one object with the
// statuses of the objects it generated, and the events that carry them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/kstatus/status/status.h"
#include "pkg/object/objmetadata.h"
#include "platform/core/error.h"
#include "platform/json/json.h"

namespace pkg::kstatus::polling::event {

using Json = platform::json::Json;
using object::ObjMetadata;
using platform::core::Error;
using status::Status;

enum class Type : int { kResourceUpdate = 0, kError = 1, kSync = 2 };
// "Update", "Error", "Sync", or "Type(<n>)".
std::string TypeString(Type t);

// An object as a poll read it: views into the document of its list (or of
// its own answer), which the pointer keeps alive.
using ObjectPtr = std::shared_ptr<const status::Object>;

// An object of its own, read through a Document made from the Json.
ObjectPtr ObjectFromJson(const Json& obj);

struct ResourceStatus;
using ResourceStatusPtr = std::shared_ptr<const ResourceStatus>;
using ResourceStatuses = std::vector<ResourceStatusPtr>;

struct ResourceStatus {
  ObjMetadata identifier;
  Status status;
  ObjectPtr resource;  // the object as last read; may be null
  Error error;
  std::string message;
  ResourceStatuses generated_resources;  // sorted

  std::string String() const;
};

// Ascending by namespace, group, kind, name.
void SortResourceStatuses(ResourceStatuses& statuses);

// Identifier, status, message, object generation, error text and generated
// statuses (recursively) equal.
bool ResourceStatusEqual(const ResourceStatus& a, const ResourceStatus& b);

struct Event {
  Type type = Type::kResourceUpdate;
  ResourceStatusPtr resource;  // set for updates
  Error error;                 // set for errors

  std::string String() const;
};

}  // namespace pkg::kstatus::polling::event
