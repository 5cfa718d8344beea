// The protobuf messages of the built-in kinds, generated from the field
// numbers of the Kubernetes API types (gen_protobuf.py): per message its
// tagged fields in field-number order. A codec walks these tables to turn the
// JSON form of an object into its protobuf form and back.
#pragma once

#include <cstddef>

namespace platform::kube::schema::proto {

enum class Shape : unsigned char {
  kSingle,    // a Go value: always written, also when zero
  kPointer,   // written only when set
  kRepeated,  // one entry per element, never packed
  kMap,       // entries {1: key, 2: value} in key order
};

enum class Type : unsigned char {
  kString,
  kBool,
  kInt32,
  kInt64,
  kBytes,        // JSON: standard base64
  kMessage,      // Field::message names it
  kTime,         // {1: seconds, 2: nanos}; JSON: RFC 3339 in whole seconds, zero is null
  kMicroTime,    // as kTime with six fractional digits
  kDuration,     // {1: nanoseconds}; JSON: Go duration text
  kQuantity,     // {1: canonical text}
  kIntOrString,  // {1: 0 int | 1 string, 2: int, 3: string}
  kRawJson,      // {1: JSON bytes} (RawExtension, FieldsV1)
  kStringList,   // {1: repeated string} (named string lists such as Verbs)
};

struct Field {
  int number;
  const char* json;  // nullptr: an embedded struct whose fields sit in the parent's JSON object
  Shape shape;
  Type type;
  int message;  // index in kMessages for kMessage, else -1
  bool omitempty;
};

struct Message {
  const char* type_id;  // "k8s.io/api/core/v1.ConfigMap"
  const Field* fields;
  size_t count;
};

// group and version "*": a meta/v1 kind every group-version uses (Status, DeleteOptions).
struct KindMessage {
  const char* group;
  const char* version;
  const char* kind;
  int message;
};

extern const Message kMessages[];
extern const size_t kMessageCount;
extern const KindMessage kKinds[];
extern const size_t kKindCount;

}  // namespace platform::kube::schema::proto
