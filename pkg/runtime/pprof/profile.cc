/*
 * Turns stacks of program counters into a gzip-compressed profile.proto message, written by hand
 * without a protobuf library. EncodeProfile works in dependent steps: samples hand out location
 * ids, locations hand out function ids, and text from every step is replaced by an index into one
 * shared StringTable, which is therefore written late. Nested messages are built in a ProtoWriter
 * of their own, because their length has to precede their bytes.
 */
#include "pkg/runtime/pprof/profile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>

namespace pkg::runtime::pprof {
namespace {

// A minimal protocol-buffer writer: varints, length-delimited fields.
class ProtoWriter {
 public:
  // Writes seven bits at a time, lowest first, with the top bit set on all bytes but the last: 300
  // becomes 0xAC 0x02. The cast to char drops the higher bits.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Tag(int field, int wire) { Varint((uint64_t(field) << 3) | uint64_t(wire)); }
  // A zero is left out because readers take an absent field as zero. A negative value is written
  // as its 64-bit pattern and takes ten bytes.
  void Int(int field, int64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(static_cast<uint64_t>(v));
  }
  void Bytes(int field, const std::string& b) {
    Tag(field, 2);
    Varint(b.size());
    out_ += b;
  }
  // Unlike Int, this keeps zeros inside the list, since a sample's values are matched to the
  // sample types by position.
  void Packed(int field, const std::vector<uint64_t>& vs) {
    if (vs.empty()) return;
    ProtoWriter inner;
    for (uint64_t v : vs) inner.Varint(v);
    Bytes(field, inner.out_);
  }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// Numbers strings in order of first use and gives equal strings the same number. The constructor
// claims index 0 for the empty string, as the format requires.
class StringTable {
 public:
  StringTable() { Index(""); }
  int64_t Index(const std::string& s) {
    // The current size is the index a new string will get; for a known string emplace changes
    // nothing and the old index is returned.
    auto [it, added] = ids_.emplace(s, static_cast<int64_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::map<std::string, int64_t> ids_;
  std::vector<std::string> strings_;
};

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream; the buffer is cut to total_out afterwards.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Falls back in two steps: an address without a symbol becomes hexadecimal text, and a name that
// cannot be demangled, such as that of a C function, is returned as it is.
std::string FunctionName(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) {
    return fmt::format("0x{:x}", pc);
  }
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it has to be released with free.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

}  // namespace

std::string Symbolize(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) {
    return fmt::format("0x{:x}", pc);
  }
  return fmt::format("{}+0x{:x}", FunctionName(pc),
                     pc - reinterpret_cast<uintptr_t>(info.dli_saddr));
}

std::string EncodeProfile(const ProfileData& p) {
  StringTable st;
  ProtoWriter w;
  auto value_type = [&](int field, const std::pair<std::string, std::string>& vt) {
    ProtoWriter inner;
    inner.Int(1, st.Index(vt.first));
    inner.Int(2, st.Index(vt.second));
    w.Bytes(field, inner.str());
  };
  for (const auto& vt : p.sample_types) value_type(1, vt);

  std::map<uintptr_t, uint64_t> location_ids;
  std::map<std::string, uint64_t> function_ids;
  for (const Sample& s : p.samples) {
    ProtoWriter sw;
    std::vector<uint64_t> locs;
    for (uintptr_t pc : s.stack) {
      // Ids start at 1 because the format reserves 0. The size is read before the insertion, so
      // the first address gets 1, the next new one 2, and a repeated one keeps its id.
      auto [it, added] = location_ids.emplace(pc, location_ids.size() + 1);
      locs.push_back(it->second);
    }
    sw.Packed(1, locs);
    std::vector<uint64_t> vals;
    for (int64_t v : s.values) vals.push_back(static_cast<uint64_t>(v));
    sw.Packed(2, vals);
    for (const auto& [k, v] : s.labels) {
      ProtoWriter lw;
      lw.Int(1, st.Index(k));
      lw.Int(2, st.Index(v));
      sw.Bytes(3, lw.str());
    }
    w.Bytes(2, sw.str());
  }
  for (const auto& [pc, id] : location_ids) {
    std::string name = FunctionName(pc);
    // Functions are keyed by name, so several addresses inside one function share a single entry.
    auto [fit, added] = function_ids.emplace(name, function_ids.size() + 1);
    ProtoWriter lw;
    lw.Int(1, static_cast<int64_t>(id));
    lw.Int(3, static_cast<int64_t>(pc));
    ProtoWriter line;
    line.Int(1, static_cast<int64_t>(fit->second));
    lw.Bytes(4, line.str());
    w.Bytes(4, lw.str());
  }
  for (const auto& [name, id] : function_ids) {
    ProtoWriter fw;
    fw.Int(1, static_cast<int64_t>(id));
    fw.Int(2, st.Index(name));
    fw.Int(3, st.Index(name));
    w.Bytes(5, fw.str());
  }
  // The string table comes after every index into it has been made.
  ProtoWriter tail;
  tail.Int(9, p.time_nanos);
  tail.Int(10, p.duration_nanos);
  // An empty type leaves the period type out of the message altogether.
  if (!p.period_type.first.empty()) {
    ProtoWriter inner;
    inner.Int(1, st.Index(p.period_type.first));
    inner.Int(2, st.Index(p.period_type.second));
    tail.Bytes(11, inner.str());
  }
  tail.Int(12, p.period);
  // An index made after this loop would point past the written table, which is why the tail, with
  // its own strings, is built first and appended afterwards.
  for (const std::string& s : st.strings()) w.Bytes(6, s);
  w.str() += tail.str();
  return Gzip(w.str());
}

}  // namespace pkg::runtime::pprof
