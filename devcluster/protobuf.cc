#include "devcluster/protobuf.h"


#include <functional>
#include <string>

#include "platform/core/base64.h"

namespace devcluster {
namespace {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;

// One protobuf field as read from the wire.
struct Field {
  int number = 0;
  int wire = 0;  // 0 varint, 2 length-delimited
  uint64_t varint = 0;
  std::string_view bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }

  bool Next(Field* f) {
    uint64_t key;
    if (!Varint(&key)) return false;
    f->number = static_cast<int>(key >> 3);
    f->wire = static_cast<int>(key & 7);
    switch (f->wire) {
      case 0:
        return Varint(&f->varint);
      case 1:
        if (data_.size() - pos_ < 8) return false;
        pos_ += 8;
        return true;
      case 2: {
        uint64_t len;
        if (!Varint(&len) || len > data_.size() - pos_) return false;
        f->bytes = data_.substr(pos_, len);
        pos_ += len;
        return true;
      }
      case 5:
        if (data_.size() - pos_ < 4) return false;
        pos_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  bool Varint(uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < data_.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        *out = v;
        return true;
      }
    }
    return false;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

Error Malformed() { return Error::New("malformed protobuf body", ErrorKind::kBadRequest); }

// Calls fn for every field; false on malformed input.
bool Each(std::string_view msg, const std::function<bool(const Field&)>& fn) {
  Reader r(msg);
  Field f;
  while (!r.Done()) {
    if (!r.Next(&f) || !fn(f)) return false;
  }
  return true;
}

// map<string, string|bytes> entry {1: key, 2: value}.
bool MapEntry(std::string_view entry, Json& into, bool bytes_value) {
  std::string key, value;
  bool ok = Each(entry, [&](const Field& f) {
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) value = f.bytes;
    return true;
  });
  if (!ok) return false;
  into[key] = bytes_value ? platform::core::Base64Encode(value) : value;
  return true;
}

std::string TimeText(std::string_view msg) {
  int64_t seconds = 0;
  Each(msg, [&](const Field& f) {
    if (f.number == 1) seconds = static_cast<int64_t>(f.varint);
    return true;
  });
  if (seconds == 0) return "";
  time_t t = seconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool ObjectMeta(std::string_view msg, Json& meta) {
  return Each(msg, [&](const Field& f) {
    switch (f.number) {
      case 1:
        meta["name"] = std::string(f.bytes);
        break;
      case 2:
        meta["generateName"] = std::string(f.bytes);
        break;
      case 3:
        meta["namespace"] = std::string(f.bytes);
        break;
      case 5:
        meta["uid"] = std::string(f.bytes);
        break;
      case 6:
        meta["resourceVersion"] = std::string(f.bytes);
        break;
      case 7:
        meta["generation"] = static_cast<int64_t>(f.varint);
        break;
      case 8: {
        std::string t = TimeText(f.bytes);
        if (!t.empty()) meta["creationTimestamp"] = t;
        break;
      }
      case 11:
        return MapEntry(f.bytes, meta["labels"], false);
      case 12:
        return MapEntry(f.bytes, meta["annotations"], false);
      case 14:
        meta["finalizers"].push_back(std::string(f.bytes));
        break;
      default:
        break;
    }
    return true;
  });
}

bool ObjectReference(std::string_view msg, Json& ref) {
  return Each(msg, [&](const Field& f) {
    static const char* names[] = {"",    "kind",       "namespace",       "name",
                                  "uid", "apiVersion", "resourceVersion", "fieldPath"};
    if (f.wire == 2 && f.number >= 1 && f.number <= 7) ref[names[f.number]] = std::string(f.bytes);
    return true;
  });
}

bool ResourceAttributes(std::string_view msg, Json& attrs) {
  return Each(msg, [&](const Field& f) {
    static const char* names[] = {"",        "namespace", "verb",        "group",
                                  "version", "resource",  "subresource", "name"};
    if (f.wire == 2 && f.number >= 1 && f.number <= 7)
      attrs[names[f.number]] = std::string(f.bytes);
    return true;
  });
}

// Decodes the object message of a known kind into `obj` (metadata already a field 1 everywhere).
bool DecodeKind(const std::string& kind, std::string_view raw, Json& obj) {
  return Each(raw, [&](const Field& f) {
    if (f.number == 1 && f.wire == 2) return ObjectMeta(f.bytes, obj["metadata"]);
    if (kind == "Namespace" && f.number == 2) {
      return Each(f.bytes, [&](const Field& g) {
        if (g.number == 1) obj["spec"]["finalizers"].push_back(std::string(g.bytes));
        return true;
      });
    }
    if (kind == "ConfigMap") {
      if (f.number == 2) return MapEntry(f.bytes, obj["data"], false);
      if (f.number == 3) return MapEntry(f.bytes, obj["binaryData"], true);
      if (f.number == 4) obj["immutable"] = f.varint != 0;
    }
    if (kind == "Secret") {
      if (f.number == 2) return MapEntry(f.bytes, obj["data"], true);
      if (f.number == 3) obj["type"] = std::string(f.bytes);
      if (f.number == 4) return MapEntry(f.bytes, obj["stringData"], false);
      if (f.number == 5) obj["immutable"] = f.varint != 0;
    }
    if (kind == "ServiceAccount") {
      if (f.number == 2) {
        Json ref = Json::object();
        if (!ObjectReference(f.bytes, ref)) return false;
        obj["secrets"].push_back(ref);
      }
      if (f.number == 3) {
        Json ref = Json::object();
        if (!ObjectReference(f.bytes, ref)) return false;
        obj["imagePullSecrets"].push_back(Json{{"name", ref.value("name", "")}});
      }
      if (f.number == 4) obj["automountServiceAccountToken"] = f.varint != 0;
    }
    if (kind == "TokenRequest" && f.number == 2) {
      return Each(f.bytes, [&](const Field& g) {
        if (g.number == 1) obj["spec"]["audiences"].push_back(std::string(g.bytes));
        if (g.number == 4) obj["spec"]["expirationSeconds"] = static_cast<int64_t>(g.varint);
        if (g.number == 3) {
          Json ref = Json::object();
          bool ok = Each(g.bytes, [&](const Field& h) {
            static const char* names[] = {"", "kind", "apiVersion", "name", "uid"};
            if (h.wire == 2 && h.number >= 1 && h.number <= 4)
              ref[names[h.number]] = std::string(h.bytes);
            return true;
          });
          if (!ok) return false;
          obj["spec"]["boundObjectRef"] = ref;
        }
        return true;
      });
    }
    if (kind == "SelfSubjectAccessReview" && f.number == 2) {
      return Each(f.bytes, [&](const Field& g) {
        if (g.number == 1) return ResourceAttributes(g.bytes, obj["spec"]["resourceAttributes"]);
        if (g.number == 2) {
          return Each(g.bytes, [&](const Field& h) {
            if (h.number == 1) obj["spec"]["nonResourceAttributes"]["path"] = std::string(h.bytes);
            if (h.number == 2) obj["spec"]["nonResourceAttributes"]["verb"] = std::string(h.bytes);
            return true;
          });
        }
        return true;
      });
    }
    return true;
  });
}

}  // namespace

Result<Json> DecodeProtobufObject(std::string_view body) {
  static constexpr std::string_view kMagic("k8s\0", 4);
  if (body.substr(0, 4) != kMagic) return Malformed();
  std::string api_version, kind;
  std::string_view raw;
  bool ok = Each(body.substr(4), [&](const Field& f) {
    if (f.number == 1) {
      return Each(f.bytes, [&](const Field& g) {
        if (g.number == 1) api_version = g.bytes;
        if (g.number == 2) kind = g.bytes;
        return true;
      });
    }
    if (f.number == 2) raw = f.bytes;
    return true;
  });
  if (!ok) return Malformed();
  static const std::vector<std::string> kKnown = {
      "Namespace",   "ConfigMap", "Secret", "ServiceAccount", "SelfSubjectAccessReview",
      "TokenRequest"};
  if (std::find(kKnown.begin(), kKnown.end(), kind) == kKnown.end()) {
    return Error::New("protobuf bodies of kind " + kind + " are not supported",
                      ErrorKind::kUnsupportedMediaType);
  }
  Json obj = Json::object();
  obj["apiVersion"] = api_version;
  obj["kind"] = kind;
  obj["metadata"] = Json::object();
  if (!DecodeKind(kind, raw, obj)) return Malformed();
  return obj;
}

}  // namespace devcluster
