// Encodings, digests, slash-separated paths and JSON.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/core/base64.h"
#include "platform/digest/checksum.h"
#include "platform/digest/digest.h"
#include "platform/template/convert.h"

namespace platform::tmpl::internal {
namespace {

using core::Error;
using core::Result;
using K = Value::Kind;

// A character's position in this string is its 5-bit value. Base32Encode indexes it and
// Base32Decode searches it, so the order must not change. Lower-case letters are absent, so the
// decoder rejects them.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Packs up to five bytes into a 40-bit block and cuts that into eight 5-bit characters, highest
// bits first. A short last block is filled with zero bits and padded with "=". Empty input gives
// empty output.
std::string Base32Encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    uint64_t block = 0;
    size_t n = std::min<size_t>(5, in.size() - i);
    for (size_t k = 0; k < 5; ++k) {
      block = (block << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    }
    // Rounds up, so that leftover bits still get a character: one byte is 8 bits, (8 + 4) / 5 = 2
    // characters, followed by six "=".
    size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) {
      out += k < chars ? kBase32[(block >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

// Reverses Base32Encode one group of eight characters at a time. The length must be a multiple of
// eight, which also keeps in[i + k] in range.
Result<std::string> Base32Decode(std::string_view in) {
  std::string out;
  if (in.size() % 8 != 0)
    return Error::New("illegal base32 data at input byte " + std::to_string(in.size()));
  for (size_t i = 0; i < in.size(); i += 8) {
    uint64_t block = 0;
    size_t chars = 0;
    for (size_t k = 0; k < 8; ++k) {
      char c = in[i + k];
      size_t v = kBase32.find(c);
      // Tested before the alphabet check because "=" is not in kBase32. Its value becomes 0, so
      // the block still shifts by 40 bits in total.
      if (c == '=') {
        v = 0;
      } else if (v == std::string_view::npos || chars != k) {
        return Error::New("illegal base32 data at input byte " + std::to_string(i + k));
      } else {
        // This count equals k only until the first "=" of the group, so the test above also
        // rejects data that follows padding.
        ++chars;
      }
      block = (block << 5) | v;
    }
    // Rounds down, which drops the filler bits of the encoder: 2 characters are 10 bits and give 1
    // byte, 7 characters are 35 bits and give 4.
    size_t bytes = chars * 5 / 8;
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((block >> (32 - 8 * k)) & 0xFF);
  }
  return out;
}

// Go's path.Clean: the shortest equivalent slash-separated path.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  // Number of ".." parts kept at the front of a relative path. A later ".." must not cancel them,
  // so only parts beyond this count may be popped.
  size_t leading_dotdot = 0;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    // Empty parts come from doubled, leading or trailing slashes.
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // For "a/../../b" the first ".." removes "a", the second has nothing to remove and is kept,
      // and the result is "../b". In a rooted path such a ".." is dropped, so "/../a" becomes
      // "/a".
      if (parts.size() > leading_dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++leading_dotdot;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // A relative path can cancel out completely, as "a/.." does.
  return out.empty() ? "." : out;
}

// Trailing slashes go first, but one character is left so that "///" ends as "/". "/a/b//" gives
// "b".
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Keeps the last slash in the cut so that the root survives: "/a" gives "/". "a/b/" gives "a/b",
// and a path without a slash gives "." through Clean.
std::string Dir(std::string_view p) {
  size_t s = p.rfind('/');
  return Clean(s == std::string_view::npos ? "" : p.substr(0, s + 1));
}

// Searches backwards and stops at a slash, so a dot in a directory name does not count: "a.b/c"
// gives "". The dot is part of the result, and "x.tar.gz" gives ".gz".
std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

// JSON in the layout of the language the templates come from: sorted keys,
// "<", ">" and "&" escaped unless `raw`, floats in their shortest form.
Error Json(const Value& v, bool raw, int indent, int depth, std::string* out) {
  // Writes nothing when indent is 0, so the same code yields both the compact and the indented
  // layout.
  auto nl = [&](int d) {
    if (indent > 0) *out += "\n" + std::string(static_cast<size_t>(indent * d), ' ');
  };
  auto str = [&](const std::string& s) {
    *out += '"';
    // The unsigned type matters: as negative chars, the bytes of multi-byte characters would fall
    // below 0x20 and be escaped.
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20 || (!raw && (c == '<' || c == '>' || c == '&'))) {
            *out += fmt::format("\\u{:04x}", c);
          } else {
            *out += static_cast<char>(c);
          }
      }
    }
    *out += '"';
  };
  switch (v.kind()) {
    case K::kNoValue:
    case K::kNil:
      *out += "null";
      return Error();
    case K::kBool:
      *out += v.AsBool() ? "true" : "false";
      return Error();
    case K::kInt:
      *out += std::to_string(v.AsInt());
      return Error();
    case K::kFloat: {
      double f = v.AsFloat();
      // JSON has no notation for NaN or infinity.
      if (std::isnan(f) || std::isinf(f))
        return Error::New("json: unsupported value: " + v.Print());
      char buf[64];
      double a = std::fabs(f);
      auto fmt = a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
      // Without a precision, to_chars gives the shortest digits that read back as the same double.
      // It writes no terminating zero, so the string is built up to r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, f, fmt);
      std::string s(buf, r.ptr);
      // "1e-07" is written "1e-7".
      if (auto e = s.find("e-0"); e != std::string::npos) s.erase(e + 2, 1);
      *out += s;
      return Error();
    }
    case K::kString:
      str(v.AsString());
      return Error();
    case K::kList: {
      // Returns early so that an indented layout does not put line breaks between the brackets.
      if (v.AsList().empty()) {
        *out += "[]";
        return Error();
      }
      *out += '[';
      for (size_t i = 0; i < v.AsList().size(); ++i) {
        if (i) *out += ',';
        nl(depth + 1);
        if (Error e = Json(v.AsList()[i], raw, indent, depth + 1, out)) return e;
      }
      nl(depth);
      *out += ']';
      return Error();
    }
    case K::kMap:
    case K::kRecord: {
      // Holds pointers to the values and copies only the keys as text. Nothing here sorts, so the
      // output order is the iteration order of the container.
      std::vector<std::pair<std::string, const Value*>> items;
      if (v.is(K::kMap)) {
        for (const auto& [k, e] : v.AsMap()) items.emplace_back(Str(k), &e);
      } else {
        for (const auto& [k, e] : v.AsRecord().fields) items.emplace_back(k, &e);
      }
      if (items.empty()) {
        *out += "{}";
        return Error();
      }
      *out += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) *out += ',';
        nl(depth + 1);
        str(items[i].first);
        *out += indent > 0 ? ": " : ":";
        if (Error e = Json(*items[i].second, raw, indent, depth + 1, out)) return e;
      }
      nl(depth);
      *out += '}';
      return Error();
    }
  }
  return Error();
}

// JSON functions give "" when the value cannot be encoded.
Function JsonFn(bool raw, int indent) {
  return Fn(1, 1, [raw, indent](const Args& a) -> Result<Value> {
    std::string out;
    // An error can come from deep inside a list or map, when out already holds part of the text.
    // That part is discarded.
    if (Json(a[0], raw, indent, 0, &out)) return Value::String("");
    return Value::String(out);
  });
}

Value Text(std::string s) { return Value::String(std::move(s)); }

}  // namespace

void AddEncodingFunctions(FuncMap& m) {
  m["b64enc"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(core::Base64Encode(Str(a[0]))); });
  m["b64dec"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    auto r = core::Base64DecodeStd(Str(a[0]), "");
    // A decoding failure does not fail the call; the error text becomes the result. b32dec does
    // the same.
    return Text(r.ok() ? *r : r.error().text());
  });
  m["b32enc"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Base32Encode(Str(a[0]))); });
  m["b32dec"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    auto r = Base32Decode(Str(a[0]));
    return Text(r.ok() ? *r : r.error().text());
  });
  m["sha1sum"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(digest::Sha1(Str(a[0]))); });
  m["sha256sum"] =
      Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(digest::Sha256(Str(a[0]))); });
  m["adler32sum"] = Fn(1, 1, [](const Args& a) -> Result<Value> {
    return Text(std::to_string(digest::Adler32(Str(a[0]))));
  });
  m["base"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Base(Str(a[0]))); });
  m["dir"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Dir(Str(a[0]))); });
  m["ext"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Ext(Str(a[0]))); });
  m["clean"] = Fn(1, 1, [](const Args& a) -> Result<Value> { return Text(Clean(Str(a[0]))); });
  m["toJson"] = JsonFn(false, 0);
  m["toPrettyJson"] = JsonFn(false, 2);
  m["toRawJson"] = JsonFn(true, 0);
}

}  // namespace platform::tmpl::internal
