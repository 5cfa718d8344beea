/*
 * Reads and writes protobuf fields one at a time, without knowing any message type. Each drives a
 * Reader over one message and passes the fields to a callback, which may call Each again on the
 * bytes of a nested message. Those bytes are views into the input, so the input must outlive them.
 */
#include "devcluster/protobuf_wire.h"

#include <climits>

namespace devcluster::protowire {

// The key holds the number above the three wire type bits: 0x0a is field 1, length-delimited. Only
// the member matching the wire type is written, so callbacks must check wire before using varint
// or bytes.
bool Reader::Next(WireField* f) {
  uint64_t key;
  if (!Varint(&key) || (key >> 3) == 0 || (key >> 3) > INT32_MAX) return false;
  f->number = static_cast<int>(key >> 3);
  f->wire = static_cast<int>(key & 7);
  switch (f->wire) {
    case kVarint:
      return Varint(&f->varint);
    case 1:
      return Skip(8);
    case kLengthDelimited: {
      uint64_t len;
      // Comparing with what remains, not adding len to pos_, keeps a huge length from wrapping
      // around.
      if (!Varint(&len) || len > data_.size() - pos_) return false;
      f->bytes = data_.substr(pos_, len);
      pos_ += len;
      return true;
    }
    case 5:
      return Skip(4);
    default:
      return false;
  }
}

bool Reader::Varint(uint64_t* out) {
  uint64_t v = 0;
  // Stops after ten bytes, the longest a 64-bit value needs.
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

bool Reader::Skip(size_t n) {
  if (data_.size() - pos_ < n) return false;
  pos_ += n;
  return true;
}

bool Each(std::string_view msg, const std::function<bool(const WireField&)>& fn) {
  Reader r(msg);
  WireField f;
  while (!r.Done()) {
    if (!r.Next(&f) || !fn(f)) return false;
  }
  return true;
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void PutKey(std::string& out, int number, int wire) {
  PutVarint(out, static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wire));
}
void PutBytes(std::string& out, int number, std::string_view data) {
  PutKey(out, number, kLengthDelimited);
  PutVarint(out, data.size());
  out.append(data);
}
void PutNumber(std::string& out, int number, uint64_t v) {
  PutKey(out, number, kVarint);
  PutVarint(out, v);
}

}  // namespace devcluster::protowire
