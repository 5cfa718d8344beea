#include "devcluster/protobuf.h"

#include <gtest/gtest.h>

namespace devcluster {
namespace {

// Minimal protobuf writer for building request bodies.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string Bytes(int field, const std::string& data) {
  return Varint(field << 3 | 2) + Varint(data.size()) + data;
}
std::string Number(int field, uint64_t v) { return Varint(field << 3) + Varint(v); }
std::string Entry(int field, const std::string& k, const std::string& v) {
  return Bytes(field, Bytes(1, k) + Bytes(2, v));
}
std::string Envelope(const std::string& api_version, const std::string& kind,
                     const std::string& raw) {
  return std::string("k8s\0", 4) + Bytes(1, Bytes(1, api_version) + Bytes(2, kind)) + Bytes(2, raw);
}

TEST(ProtobufTest, DecodesTheKindsKubectlSends) {
  struct Case {
    std::string name, body;
    Json want;
  };
  std::string meta =
      Bytes(1, Bytes(1, "cfg") + Bytes(3, "ns") + Entry(11, "app", "web") + Bytes(14, "a/b"));
  std::vector<Case> cases = {
      {"namespace",
       Envelope("v1", "Namespace", Bytes(1, Bytes(1, "team")) + Bytes(2, Bytes(1, "kubernetes"))),
       {{"apiVersion", "v1"},
        {"kind", "Namespace"},
        {"metadata", {{"name", "team"}}},
        {"spec", {{"finalizers", {"kubernetes"}}}}}},
      {"configmap",
       Envelope("v1", "ConfigMap", meta + Entry(2, "k", "v") + Number(4, 1)),
       {{"apiVersion", "v1"},
        {"kind", "ConfigMap"},
        {"metadata",
         {{"name", "cfg"},
          {"namespace", "ns"},
          {"labels", {{"app", "web"}}},
          {"finalizers", {"a/b"}}}},
        {"data", {{"k", "v"}}},
        {"immutable", true}}},
      {"secret bytes become base64",
       Envelope("v1", "Secret", Bytes(1, Bytes(1, "s")) + Entry(2, "p", "q") + Bytes(3, "Opaque")),
       {{"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", {{"name", "s"}}},
        {"data", {{"p", "cQ=="}}},
        {"type", "Opaque"}}},
      {"token request",
       Envelope("authentication.k8s.io/v1", "TokenRequest",
                Bytes(2, Bytes(1, "aud") + Number(4, 900))),
       {{"apiVersion", "authentication.k8s.io/v1"},
        {"kind", "TokenRequest"},
        {"metadata", Json::object()},
        {"spec", {{"audiences", {"aud"}}, {"expirationSeconds", 900}}}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeProtobufObject(c.body);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << ": " << got->dump();
  }
}

TEST(ProtobufTest, RefusesWhatItCannotRead) {
  auto unknown = DecodeProtobufObject(Envelope("apps/v1", "Deployment", Bytes(1, Bytes(1, "d"))));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(platform::core::ErrorKind::kUnsupportedMediaType));
  for (const std::string& bad : {std::string("{}"), std::string("k8s\0", 4) + "\x0a\xff",
                                 std::string("k8s\0", 4) + "\x12\x05" + "ab"}) {
    auto r = DecodeProtobufObject(bad);
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
}  // namespace devcluster
