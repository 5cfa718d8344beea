/*
 * Converts Kubernetes objects between JSON and the protobuf encoding that clients may send and
 * accept. An encoded object is a magic prefix followed by an envelope that names the API version
 * and kind and carries the payload bytes. Both directions look up the kind in a generated table
 * and then walk its message description field by field, recursing for nested messages. Decoding
 * leaves out zero values where Go's JSON would, and encoding puts them back for plain fields.
 * Review kinds are the exception: their payload is decoded elsewhere.
 */
#include "devcluster/protobuf.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "devcluster/protobuf_review.h"
#include "devcluster/protobuf_wire.h"
#include "platform/core/base64.h"
#include "platform/core/duration.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/kube/schema/protobuf_model.h"
#include "platform/kube/types/gvk.h"

namespace devcluster {
namespace {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;
namespace proto = platform::kube::schema::proto;
using protowire::Each;
using protowire::kLengthDelimited;
using protowire::kMagic;
using protowire::kVarint;
using protowire::PutBytes;
using protowire::PutNumber;
using protowire::Reader;
using protowire::WireField;

Error Malformed(const std::string& why) {
  return Error::New("malformed protobuf body: " + why, ErrorKind::kBadRequest);
}
Error Unfit(const char* field, const Json& value) {
  return Error::New(
      fmt::format("{} value does not fit field {}", value.type_name(), field ? field : "(inline)"),
      ErrorKind::kBadRequest);
}

// Seconds from the epoch the nanosecond time type holds (years 1684 to 2255).
constexpr int64_t kMaxSeconds = 9'000'000'000;

// Without micro the fraction is dropped. With it the final "Z" is removed to make room for six
// digits, and the rest is cut off, not rounded: 5 seconds and 123456789 nanoseconds give
// "1970-01-01T00:00:05.123456Z".
std::string TimeText(int64_t seconds, int64_t nanos, bool micro) {
  platform::core::Time t{std::chrono::seconds(seconds)};
  std::string text = platform::core::FormatRFC3339(t);  // "...:05Z"
  if (!micro) return text;
  text.pop_back();
  return text + fmt::format(".{:06d}Z", nanos / 1000);
}

// ---- decoding -------------------------------------------------------------

// `embedded`: the message sits inside an object embedded in another one's
// RawExtension, where no further protobuf object may nest (so the depth of
// the decoding stays bounded).
bool DecodeFields(const proto::Message& m, std::string_view data, Json& obj, bool embedded);
// Declared ahead because the decoders are mutually recursive: an envelope holds fields, and a raw
// value among them may hold another envelope.
Result<Json> DecodeEnvelope(std::string_view body, bool embedded);

// Reads one value of the given type from its wire field into `out`.
bool DecodeValue(proto::Type type, int message, const WireField& f, Json& out, bool embedded) {
  using T = proto::Type;
  bool varint = f.wire == kVarint;
  // Fixed-width wire types are refused, as the types handled here travel either as a varint or as
  // length-delimited bytes.
  if (!varint && f.wire != kLengthDelimited) return false;
  switch (type) {
    case T::kBool:
      if (!varint) return false;
      out = f.varint != 0;
      return true;
    case T::kInt32:
      if (!varint) return false;
      // A negative int32 is sign-extended to 64 bits on the wire, so only the low half is kept: -1
      // arrives as 64 one bits, and the low 32 read as signed give -1 again.
      out = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
      return true;
    case T::kInt64:
      if (!varint) return false;
      out = static_cast<int64_t>(f.varint);
      return true;
    case T::kString:
      if (varint) return false;
      // JSON text must be valid UTF-8, which bytes from the wire need not be.
      out = platform::core::ToValidUTF8(f.bytes);
      return true;
    case T::kBytes:
      if (varint) return false;
      // JSON has no byte type, so Kubernetes writes such fields as base64.
      out = platform::core::Base64Encode(f.bytes);
      return true;
    default:
      break;
  }
  // The types below are all messages on the wire, so one check covers them.
  if (varint) return false;
  switch (type) {
    case T::kMessage:
      out = Json::object();
      return DecodeFields(proto::kMessages[message], f.bytes, out, embedded);
    case T::kTime:
    case T::kMicroTime: {
      // An empty message stands for an unset time; the encoder turns null back into an empty
      // message.
      if (f.bytes.empty()) {  // the zero time
        out = nullptr;
        return true;
      }
      int64_t seconds = 0, nanos = 0;
      bool ok = Each(f.bytes, [&](const WireField& g) {
        if (g.number == 1) seconds = static_cast<int64_t>(g.varint);
        if (g.number == 2) nanos = static_cast<int32_t>(static_cast<uint32_t>(g.varint));
        return true;
      });
      // The limit keeps the conversion to nanoseconds inside 64 bits: 9,000,000,000 seconds are
      // 9.0e18 ns, and the largest signed value is about 9.22e18. Nanoseconds must be a fraction
      // of a second counted forward, so negative ones are refused.
      if (!ok || seconds > kMaxSeconds || seconds < -kMaxSeconds || nanos < 0 ||
          nanos >= 1'000'000'000) {
        return false;
      }
      out = TimeText(seconds, nanos, type == T::kMicroTime);
      return true;
    }
    case T::kDuration: {
      int64_t ns = 0;
      if (!Each(f.bytes, [&](const WireField& g) {
            if (g.number == 1) ns = static_cast<int64_t>(g.varint);
            return true;
          })) {
        return false;
      }
      out = platform::core::FormatDuration(platform::core::Duration(ns));
      return true;
    }
    case T::kQuantity: {
      // A quantity without its text field means zero, and JSON needs a valid number text for it.
      std::string text = "0";
      if (!Each(f.bytes, [&](const WireField& g) {
            if (g.number == 1) text = platform::core::ToValidUTF8(g.bytes);
            return true;
          })) {
        return false;
      }
      out = text;
      return true;
    }
    case T::kIntOrString: {
      uint64_t kind = 0;
      int32_t number = 0;
      std::string text;
      if (!Each(f.bytes, [&](const WireField& g) {
            if (g.number == 1) kind = g.varint;
            if (g.number == 2) number = static_cast<int32_t>(static_cast<uint32_t>(g.varint));
            if (g.number == 3) text = platform::core::ToValidUTF8(g.bytes);
            return true;
          })) {
        return false;
      }
      // Kind 1 selects the text and any other value the number, so an empty message decodes to 0.
      out = kind == 1 ? Json(text) : Json(number);
      return true;
    }
    case T::kRawJson: {
      std::string_view raw;
      if (!Each(f.bytes, [&](const WireField& g) {
            if (g.number == 1) raw = g.bytes;
            return true;
          })) {
        return false;
      }
      if (raw.empty()) {
        out = nullptr;
        return true;
      }
      // An embedded object may itself be in the protobuf encoding, once.
      if (raw.substr(0, 4) == kMagic) {
        // Refusing a second level bounds how deep envelopes can nest, whatever the body holds.
        if (embedded) return false;
        auto nested = DecodeEnvelope(raw, true);
        if (!nested.ok()) return false;
        out = std::move(*nested);
        return true;
      }
      auto parsed = platform::json::Parse(raw);
      if (!parsed.ok()) return false;
      out = std::move(*parsed);
      return true;
    }
    case T::kStringList:
      out = Json::array();
      return Each(f.bytes, [&](const WireField& g) {
        if (g.number == 1) out.push_back(platform::core::ToValidUTF8(g.bytes));
        return true;
      });
    default:
      return false;
  }
}

// Go's encoding/json leaves out zero values of omitempty fields.
bool IsZero(const Json& v) {
  // Empty lists, empty objects and floating-point numbers do not count as zero here, so they stay
  // in the output.
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number_integer() && v.get<int64_t>() == 0);
}

// Returns null for a number the message does not describe, which the caller treats as an unknown
// field.
const proto::Field* FindField(const proto::Message& m, int number) {
  for (size_t i = 0; i < m.count; ++i) {
    if (m.fields[i].number == number) return &m.fields[i];
  }
  return nullptr;
}

// These are the types whose repeated values may be packed into one field.
bool IsVarintType(proto::Type t) {
  return t == proto::Type::kBool || t == proto::Type::kInt32 || t == proto::Type::kInt64;
}

bool DecodeFields(const proto::Message& m, std::string_view data, Json& obj, bool embedded) {
  return Each(data, [&](const WireField& f) {
    const proto::Field* field = FindField(m, f.number);
    if (!field) return true;  // unknown fields are skipped, as by any protobuf reader
    // A field without a JSON name is an embedded Go struct. Its members belong to the enclosing
    // JSON object, so they are decoded into the same obj.
    if (!field->json) {
      return f.wire == kLengthDelimited &&
             DecodeFields(proto::kMessages[field->message], f.bytes, obj, embedded);
    }
    const char* key = field->json;
    switch (field->shape) {
      case proto::Shape::kRepeated: {
        // Elements may arrive spread over several fields, so the list is created at the first one
        // and extended by the later ones.
        Json& list = obj[key];
        if (!list.is_array()) list = Json::array();
        // Packed values sit back to back in one field with no tags between them: the bytes 01 02
        // 03 of an int32 list append 1, 2 and 3.
        if (f.wire == kLengthDelimited && IsVarintType(field->type)) {  // packed
          Reader packed(f.bytes);
          while (!packed.Done()) {
            WireField one;
            if (!packed.Varint(&one.varint)) return false;
            Json v;
            if (!DecodeValue(field->type, field->message, one, v, embedded)) return false;
            list.push_back(std::move(v));
          }
          return true;
        }
        Json v;
        if (!DecodeValue(field->type, field->message, f, v, embedded)) return false;
        list.push_back(std::move(v));
        return true;
      }
      case proto::Shape::kMap: {
        if (f.wire != kLengthDelimited) return false;
        // A map entry is a small message with the key in field 1 and the value in field 2. A
        // missing key leaves the empty string, and a repeated key keeps its last value.
        std::string map_key;
        Json value;
        bool has_value = false;
        bool ok = Each(f.bytes, [&](const WireField& g) {
          if (g.number == 1) {
            if (g.wire != kLengthDelimited) return false;
            map_key = platform::core::ToValidUTF8(g.bytes);
          } else if (g.number == 2) {
            has_value = true;
            return DecodeValue(field->type, field->message, g, value, embedded);
          }
          return true;
        });
        if (!ok) return false;
        if (!has_value) {  // an entry without value holds the zero value
          WireField empty;
          // The blank field gets the wire type its value type expects, so that DecodeValue accepts
          // it and yields the type's own zero, such as 0 or "".
          empty.wire = IsVarintType(field->type) ? kVarint : kLengthDelimited;
          if (!DecodeValue(field->type, field->message, empty, value, embedded)) return false;
        }
        Json& map = obj[key];
        if (!map.is_object()) map = Json::object();
        map[map_key] = std::move(value);
        return true;
      }
      default: {
        Json v;
        if (!DecodeValue(field->type, field->message, f, v, embedded)) return false;
        // Only plain fields are dropped when zero. A pointer field holding 0 was set on purpose
        // and stays. Erasing, rather than skipping, lets a later zero override an earlier value of
        // the same field.
        if (field->shape == proto::Shape::kSingle && field->omitempty && IsZero(v)) {
          obj.erase(key);
          return true;
        }
        obj[key] = std::move(v);
        return true;
      }
    }
  });
}

// ---- encoding -------------------------------------------------------------

Error EncodeFields(const proto::Message& m, const Json& obj, std::string& out);

// Appends one value of the given type as field `number`; a null value is the
// type's zero value.
Error EncodeValue(const proto::Field& field, const Json& v, std::string& out) {
  using T = proto::Type;
  const int n = field.number;
  switch (field.type) {
    case T::kString:
      if (!v.is_null() && !v.is_string()) return Unfit(field.json, v);
      // A value of the wrong JSON type is an error and is not converted; null gives the empty
      // string.
      PutBytes(out, n, v.is_null() ? "" : v.get_ref<const std::string&>());
      return {};
    case T::kBool:
      if (!v.is_null() && !v.is_boolean()) return Unfit(field.json, v);
      PutNumber(out, n, v.is_boolean() && v.get<bool>() ? 1 : 0);
      return {};
    case T::kInt32:
    case T::kInt64:
      if (!v.is_null() && !v.is_number_integer()) return Unfit(field.json, v);
      // The cast keeps the two's complement bits, so -1 is written as a full 64-bit varint, which
      // is the protobuf form of a negative integer.
      PutNumber(out, n, static_cast<uint64_t>(v.is_null() ? 0 : v.get<int64_t>()));
      return {};
    case T::kBytes: {
      if (!v.is_null() && !v.is_string()) return Unfit(field.json, v);
      auto bytes = platform::core::Base64Decode(v.is_null() ? "" : v.get<std::string>());
      if (!bytes.ok()) return Unfit(field.json, v);
      PutBytes(out, n, *bytes);
      return {};
    }
    case T::kMessage: {
      if (!v.is_null() && !v.is_object()) return Unfit(field.json, v);
      std::string sub;
      // A null message is encoded from an empty object, so its plain fields are still written with
      // their zero values.
      if (Error err = EncodeFields(proto::kMessages[field.message],
                                   v.is_null() ? Json::object() : v, sub)) {
        return err;
      }
      PutBytes(out, n, sub);
      return {};
    }
    case T::kTime:
    case T::kMicroTime: {
      std::string sub;
      if (!v.is_null()) {
        if (!v.is_string()) return Unfit(field.json, v);
        auto t = platform::core::ParseRFC3339(v.get<std::string>());
        if (!t.ok()) return Unfit(field.json, v);
        int64_t ns = t->time_since_epoch().count();
        int64_t seconds = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
        // Division rounds toward zero, so times before 1970 need a borrow: -1 ns gives 0 and -1,
        // which become second -1 and 999999999 ns. The decoder refuses negative nanoseconds.
        if (nanos < 0) nanos += 1'000'000'000, seconds -= 1;
        // Plain times have whole seconds only. Clearing the fraction after the borrow rounds down,
        // so half a second before the epoch becomes second -1.
        if (field.type == T::kTime) nanos = 0;
        PutNumber(sub, 1, static_cast<uint64_t>(seconds));
        PutNumber(sub, 2, static_cast<uint64_t>(nanos));
      }
      PutBytes(out, n, sub);
      return {};
    }
    case T::kDuration: {
      int64_t ns = 0;
      if (!v.is_null()) {
        if (!v.is_string()) return Unfit(field.json, v);
        auto d = platform::core::ParseDuration(v.get<std::string>());
        if (!d.ok()) return Unfit(field.json, v);
        ns = d->count();
      }
      std::string sub;
      PutNumber(sub, 1, static_cast<uint64_t>(ns));
      PutBytes(out, n, sub);
      return {};
    }
    case T::kQuantity: {
      if (!v.is_null() && !v.is_string() && !v.is_number()) return Unfit(field.json, v);
      std::string sub;
      // A bare JSON number is accepted too and written as its text, so 2 and "2" encode alike.
      PutBytes(sub, 1,
               v.is_null()     ? "0"
               : v.is_string() ? v.get<std::string>()
                               : platform::json::Dump(v));
      PutBytes(out, n, sub);
      return {};
    }
    case T::kIntOrString: {
      if (!v.is_null() && !v.is_string() && !v.is_number_integer()) return Unfit(field.json, v);
      std::string sub;
      // All three members are written whichever one is in use: 80 becomes kind 0, number 80 and an
      // empty text.
      PutNumber(sub, 1, v.is_string() ? 1 : 0);
      PutNumber(sub, 2, static_cast<uint64_t>(v.is_number_integer() ? v.get<int64_t>() : 0));
      PutBytes(sub, 3, v.is_string() ? v.get<std::string>() : "");
      PutBytes(out, n, sub);
      return {};
    }
    case T::kRawJson: {
      std::string sub;
      // Embedded objects are written as JSON text, never as a nested envelope, though the decoder
      // reads both.
      if (!v.is_null()) PutBytes(sub, 1, platform::json::Dump(v));
      PutBytes(out, n, sub);
      return {};
    }
    case T::kStringList: {
      if (!v.is_null() && !v.is_array()) return Unfit(field.json, v);
      std::string sub;
      for (const auto& item : v.is_null() ? Json::array() : v) {
        if (!item.is_string()) return Unfit(field.json, item);
        PutBytes(sub, 1, item.get_ref<const std::string&>());
      }
      PutBytes(out, n, sub);
      return {};
    }
  }
  return {};
}

// The message table drives the loop, so fields come out in table order and object keys the table
// does not know are not written.
Error EncodeFields(const proto::Message& m, const Json& obj, std::string& out) {
  for (size_t i = 0; i < m.count; ++i) {
    const proto::Field& field = m.fields[i];
    if (!field.json) {  // embedded struct: its fields come from this same object
      std::string sub;
      if (Error err = EncodeFields(proto::kMessages[field.message], obj, sub)) return err;
      PutBytes(out, field.number, sub);
      continue;
    }
    // A shared null stands in for a missing key, so absent and null are treated alike below.
    static const Json kAbsent;
    auto it = obj.find(field.json);
    const Json& v = it == obj.end() ? kAbsent : *it;
    switch (field.shape) {
      // Plain fields are written even when missing from the object, with the zero value of their
      // type, because Go writes them too.
      case proto::Shape::kSingle:
        // Go writes nil byte slices and string lists not at all.
        if (v.is_null() &&
            (field.type == proto::Type::kBytes || field.type == proto::Type::kStringList)) {
          break;
        }
        if (Error err = EncodeValue(field, v, out)) return err;
        break;
      case proto::Shape::kPointer:
        // Null means unset here, so nothing is written, while an explicit 0 or false still is.
        if (v.is_null()) break;
        if (Error err = EncodeValue(field, v, out)) return err;
        break;
      case proto::Shape::kRepeated:
        // An empty list also writes nothing, so it cannot be told from an absent one after
        // decoding.
        if (v.is_null()) break;
        if (!v.is_array()) return Unfit(field.json, v);
        for (const auto& item : v) {
          if (Error err = EncodeValue(field, item, out)) return err;
        }
        break;
      case proto::Shape::kMap: {
        if (v.is_null()) break;
        if (!v.is_object()) return Unfit(field.json, v);
        // The value is always field 2 of its entry, so a copy of the description with that number
        // lets EncodeValue serve maps as well. The JSON name is kept for error messages.
        proto::Field value_field = field;
        value_field.number = 2;
        for (const auto& [key, value] : v.items()) {  // nlohmann keeps keys sorted
          std::string entry;
          PutBytes(entry, 1, key);
          if (Error err = EncodeValue(value_field, value, entry)) return err;
          PutBytes(out, field.number, entry);
        }
        break;
      }
    }
  }
  return {};
}

// The first matching row wins. A row with group "*" matches its kind in any group and version, so
// an exact row for that kind has to come before it to take effect.
const proto::Message* MessageOf(std::string_view api_version, std::string_view kind) {
  const auto [group, version] = platform::kube::SplitAPIVersion(api_version);
  for (size_t i = 0; i < proto::kKindCount; ++i) {
    const proto::KindMessage& k = proto::kKinds[i];
    if (k.kind != kind) continue;
    if ((k.group == group && k.version == version) || std::string_view(k.group) == "*") {
      return &proto::kMessages[k.message];
    }
  }
  return nullptr;
}

Result<Json> DecodeEnvelope(std::string_view body, bool embedded) {
  if (body.substr(0, 4) != kMagic) return Malformed("missing the k8s envelope");
  std::string api_version, kind;
  // Only a view of the payload is kept while the envelope is read. Its decoding needs the kind and
  // so waits until the loop is done, whatever order the fields came in; body must stay alive until
  // then.
  std::string_view raw;
  bool ok = Each(body.substr(4), [&](const WireField& f) {
    if (f.number == 1 && f.wire == kLengthDelimited) {
      return Each(f.bytes, [&](const WireField& g) {
        if (g.number == 1) api_version = platform::core::ToValidUTF8(g.bytes);
        if (g.number == 2) kind = platform::core::ToValidUTF8(g.bytes);
        return true;
      });
    }
    if (f.number == 2 && f.wire == kLengthDelimited) raw = f.bytes;
    return true;
  });
  if (!ok) return Malformed("unreadable envelope");
  Json obj = Json::object();
  // Both values come from the envelope, not from the payload, and are set first so that the object
  // has them on either path below.
  obj["apiVersion"] = api_version;
  obj["kind"] = kind;
  if (IsReviewKind(api_version, kind)) {
    if (!DecodeReview(kind, raw, obj)) return Malformed("unreadable " + kind);
    return obj;
  }
  const proto::Message* m = MessageOf(api_version, kind);
  // An unknown kind is reported as an unsupported media type and not as a bad request: the body
  // may be well formed, and the client can send JSON instead.
  if (!m) {
    return Error::New("protobuf bodies of kind " + kind + " are not supported",
                      ErrorKind::kUnsupportedMediaType);
  }
  if (!DecodeFields(*m, raw, obj, embedded)) return Malformed("unreadable " + kind);
  return obj;
}

}  // namespace

Result<Json> DecodeProtobufObject(std::string_view body) { return DecodeEnvelope(body, false); }

// Works only for kinds in the message table. A value that is not an object, or has no string kind,
// ends in the same unsupported media type error.
Result<std::string> EncodeProtobufObject(const Json& obj) {
  auto text = [&](const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string api_version = text("apiVersion"), kind = text("kind");
  const proto::Message* m = obj.is_object() ? MessageOf(api_version, kind) : nullptr;
  if (!m) {
    return Error::New("objects of kind " + kind + " have no protobuf form",
                      ErrorKind::kUnsupportedMediaType);
  }
  std::string raw;
  // The payload is built completely before the envelope, because a length-delimited field needs
  // its size up front and an error must leave no partial output.
  if (Error err = EncodeFields(*m, obj, raw)) return err;
  std::string type_meta;
  PutBytes(type_meta, 1, api_version);
  PutBytes(type_meta, 2, kind);
  std::string out(kMagic);
  PutBytes(out, 1, type_meta);
  PutBytes(out, 2, raw);
  PutBytes(out, 3, "");  // contentEncoding
  PutBytes(out, 4, "");  // contentType
  return out;
}

}  // namespace devcluster
