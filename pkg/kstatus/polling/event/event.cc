/*
 * Builds, prints, orders and compares the records of a poll. ResourceStatusEqual decides whether a
 * status is worth a new event, and it depends on generated statuses having been put in order by
 * SortResourceStatuses first.
 */
#include "pkg/kstatus/polling/event/event.h"

#include <algorithm>

#include "platform/core/strings.h"

namespace pkg::kstatus::polling::event {
namespace {

using platform::core::Quote;

int64_t Generation(const ObjectPtr& obj) {
  // A null object and one without an integer generation both count as 0.
  if (!obj) return 0;
  platform::json::View g = obj->value.find("metadata").find("generation");
  return g.is_number_integer() ? g.int64() : 0;
}

std::string Generated(const ResourceStatuses& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += list[i]->String();
  }
  return out + "]";
}

}  // namespace

ObjectPtr ObjectFromJson(const Json& obj) {
  struct Owned {
    platform::json::Document doc;
    status::Object object;
  };
  // The object holds views into the document, so both live in one allocation and the document is
  // stored before the object is made from it. The returned pointer addresses the object but shares
  // ownership of the whole, which keeps the document alive.
  auto owned = std::make_shared<Owned>();
  owned->doc = platform::json::Document::FromJson(obj);
  owned->object = status::ObjectOf(owned->doc.root());
  return ObjectPtr(owned, &owned->object);
}

std::string TypeString(Type t) {
  switch (t) {
    case Type::kResourceUpdate:
      return "Update";
    case Type::kError:
      return "Error";
    case Type::kSync:
      return "Sync";
  }
  // Reached by a value outside the enum, such as 7, which gives "Type(7)".
  return fmt::format("Type({})", static_cast<int>(t));
}

std::string ResourceStatus::String() const {
  std::string text = fmt::format(
      "ResourceStatus{{ Identifier: {}, Status: {}, Message: {}, Resource: {}, "
      "GeneratedResources: {}",
      Quote(identifier.String()), Quote(status::StatusString(status)), Quote(message),
      resource ? status::ObjectToJson(*resource).dump() : "<nil>", Generated(generated_resources));
  if (error) text += ", Error: " + Quote(error.text());
  return text + " }";
}

void SortResourceStatuses(ResourceStatuses& statuses) {
  std::sort(statuses.begin(), statuses.end(), [](const auto& a, const auto& b) {
    const auto& x = a->identifier;
    // Fields are compared in turn: a Pod in namespace "a" comes before a Deployment in "b",
    // because kind counts only when namespace and group are equal.
    const auto& y = b->identifier;
    return std::tie(x.namespace_, x.group_kind.group, x.group_kind.kind, x.name) <
           std::tie(y.namespace_, y.group_kind.group, y.group_kind.kind, y.name);
  });
}

bool ResourceStatusEqual(const ResourceStatus& a, const ResourceStatus& b) {
  if (a.identifier != b.identifier || a.status != b.status || a.message != b.message) return false;
  // Of the object itself only the generation is compared, so a change elsewhere in its document
  // counts only if it alters the computed status or message.
  if (Generation(a.resource) != Generation(b.resource)) return false;
  if (static_cast<bool>(a.error) != static_cast<bool>(b.error)) return false;
  if (a.error && a.error.text() != b.error.text()) return false;
  if (a.generated_resources.size() != b.generated_resources.size()) return false;
  // Compared position by position: the same statuses in another order would count as a change.
  for (size_t i = 0; i < a.generated_resources.size(); ++i) {
    if (!ResourceStatusEqual(*a.generated_resources[i], *b.generated_resources[i])) return false;
  }
  return true;
}

std::string Event::String() const {
  std::string res = resource ? resource->String() : "<nil>";
  if (error) {
    return fmt::format("Event{{ Type: {}, Resource: {}, Error: {} }}", Quote(TypeString(type)), res,
                       Quote(error.text()));
  }
  return fmt::format("Event{{ Type: {}, Resource: {} }}", Quote(TypeString(type)), res);
}

}  // namespace pkg::kstatus::polling::event
