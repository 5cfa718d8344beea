// The protobuf wire format as the Kubernetes encoding uses it: reading
// fields (varints and length-delimited data; fixed-width fields are skipped)
// and writing them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace devcluster::protowire {

// Every Kubernetes protobuf body starts with it.
inline constexpr std::string_view kMagic("k8s\0", 4);
inline constexpr int kVarint = 0;
inline constexpr int kLengthDelimited = 2;

// One field as read from the wire.
struct WireField {
  int number = 0;
  int wire = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }
  // The next field; false on malformed input.
  bool Next(WireField* f);
  bool Varint(uint64_t* out);

 private:
  bool Skip(size_t n);

  std::string_view data_;
  size_t pos_ = 0;
};

// Calls fn for every field; false on malformed input or when fn says so.
bool Each(std::string_view msg, const std::function<bool(const WireField&)>& fn);

void PutVarint(std::string& out, uint64_t v);
void PutKey(std::string& out, int number, int wire);
void PutBytes(std::string& out, int number, std::string_view data);
void PutNumber(std::string& out, int number, uint64_t v);

}  // namespace devcluster::protowire
