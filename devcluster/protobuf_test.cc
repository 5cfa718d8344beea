/*
 * Checks the protobuf codec from both ends: JSON fixtures go through encode and decode, hand-built
 * bodies go through decode alone, and bad input must fail with a given error kind. The small
 * writer functions at the top nest into each other to build messages from the inside out, and they
 * share no code with the wire functions used by the codec. Typed puts objects into a common form,
 * so that the fixture comparison is about content and not about how the JSON was spelled.
 */
#include "devcluster/protobuf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kube/merge/roundtrip.h"
#include "platform/kube/schema/schema.h"

namespace devcluster {
namespace {

namespace schema = platform::kube::schema;

// Minimal protobuf writer for building request bodies.
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300
  // becomes 0xac 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// A length-delimited field, used alike for strings, byte data and nested messages. The key is
// itself a varint: field 1 gives the single byte 0x0a, while field 19 gives 154, which takes two
// bytes.
std::string Bytes(int field, const std::string& data) {
  return Varint(field << 3 | 2) + Varint(data.size()) + data;
}
// Varint fields have wire type 0, so the key is just the shifted field number: field 4 gives 0x20.
std::string Number(int field, uint64_t v) { return Varint(field << 3) + Varint(v); }
// Protobuf maps travel as repeated small messages with the key in field 1 and the value in field
// 2, so a map with two entries needs two calls with the same field number.
std::string Entry(int field, const std::string& k, const std::string& v) {
  return Bytes(field, Bytes(1, k) + Bytes(2, v));
}
std::string Envelope(const std::string& api_version, const std::string& kind,
                     const std::string& raw) {
  // The explicit length of 4 keeps the trailing NUL, which a plain C string conversion would drop.
  return std::string("k8s\0", 4) + Bytes(1, Bytes(1, api_version) + Bytes(2, kind)) + Bytes(2, raw);
}

// The object as the API server stores it: typed round trip of its kind.
Json Typed(const Json& obj) {
  auto gvk = schema::GroupVersionKind::FromAPIVersionKind(obj.value("apiVersion", ""),
                                                          obj.value("kind", ""));
  const schema::KindInfo* kind = schema::FindBuiltinKind(gvk);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. Failures return a null Json instead, which the caller catches with its is_object
  // check.
  EXPECT_NE(kind, nullptr) << gvk.String();
  if (!kind) return nullptr;
  auto typed = platform::kube::merge::RoundTrip(kind->type, obj);
  EXPECT_TRUE(typed.ok()) << gvk.String() << ": " << typed.error().text();
  return typed.ok() ? typed->object : Json(nullptr);
}

// Each fixture is encoded, decoded and encoded again. Both the fixture and the decoded object pass
// through Typed before they are compared, and the two encodings must match byte for byte, so
// output that depended on the order or spelling of the input JSON would show up here.
TEST(ProtobufTest, FullyPopulatedObjectsOfEveryFixtureKindSurviveEncodeAndDecode) {
  auto dir = std::filesystem::path(QV_SOURCE_DIR) / "platform/kube/merge/testdata/roundtrip";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    Json obj = Json::parse(text.str());
    std::string name = entry.path().filename().string();
    auto encoded = EncodeProtobufObject(obj);
    ASSERT_TRUE(encoded.ok()) << name << ": " << encoded.error().text();
    auto decoded = DecodeProtobufObject(*encoded);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error().text();
    Json want = Typed(obj);
    // Without this check two failed conversions would compare equal as null.
    ASSERT_TRUE(want.is_object()) << name;
    EXPECT_EQ(Typed(*decoded), want) << name;
    auto again = EncodeProtobufObject(*decoded);
    ASSERT_TRUE(again.ok()) << name;
    EXPECT_EQ(*again, *encoded) << name << ": encoding is not stable";
    ++seen;
  }
  // The exact count keeps the test from passing on an empty or shortened directory. Adding or
  // removing a fixture means changing this number.
  EXPECT_EQ(seen, 19);
}

TEST(ProtobufTest, DecodesTheWireFormsClientsSend) {
  struct Case {
    std::string name, body;
    Json want;
  };
  // Metadata nested in field 1 of the object. The empty field 8 must leave no creationTimestamp in
  // the result, which is why the expected JSON has none.
  std::string meta =
      Bytes(1, Bytes(1, "cfg") + Bytes(3, "ns") + Entry(11, "app", "web") + Bytes(14, "a/b") +
                   Bytes(8, ""));  // the zero creation time is an empty message
  // Each body is paired with the exact JSON it must become. Some values change form on the way:
  // the secret's "q" turns into "cQ==", the packed bytes 1 and 2 turn into the list [1, 2], and -5
  // is sent sign-extended to 64 bits, as a ten-byte varint. Inline sources and handlers add a
  // message level on the wire that the JSON does not show, so "configMap" sits right beside the
  // volume's "name".
  std::vector<Case> cases = {
      {"config map with labels, finalizers and a bool",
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
      {"role as kubectl create role sends it",
       Envelope("rbac.authorization.k8s.io/v1", "Role",
                Bytes(1, Bytes(1, "r") + Bytes(8, "")) +
                    Bytes(2, Bytes(1, "get") + Bytes(2, "") + Bytes(3, "pods"))),
       {{"apiVersion", "rbac.authorization.k8s.io/v1"},
        {"kind", "Role"},
        {"metadata", {{"name", "r"}}},
        {"rules", {{{"verbs", {"get"}}, {"apiGroups", {""}}, {"resources", {"pods"}}}}}}},
      {"int-or-string, negative int32, packed int list and an inline volume source",
       Envelope(
           "v1", "Pod",
           Bytes(2,
                 Bytes(1, Bytes(1, "v") +  // volumes[0]: inline source, configMap
                              Bytes(2, Bytes(19, Bytes(1, Bytes(1, "cm"))))) +
                     Bytes(2, Bytes(1, "c") +  // containers[0]: probe, inline handler
                                  Bytes(10, Bytes(1, Bytes(2, Bytes(2, Number(1, 1) +
                                                                           Bytes(3, "http")))))) +
                     Bytes(14, Bytes(4, std::string("\x01\x02", 2))))),
       {{"apiVersion", "v1"},
        {"kind", "Pod"},
        {"spec",
         {{"volumes", {{{"name", "v"}, {"configMap", {{"name", "cm"}}}}}},
          {"containers", {{{"name", "c"}, {"livenessProbe", {{"httpGet", {{"port", "http"}}}}}}}},
          {"securityContext", {{"supplementalGroups", {1, 2}}}}}}}},
      {"time, quantity map and a negative priority",
       Envelope("scheduling.k8s.io/v1", "PriorityClass",
                Bytes(1, Bytes(1, "low") + Bytes(8, Number(1, 1700000000) + Number(2, 0))) +
                    Number(2, static_cast<uint64_t>(int64_t{-5}))),
       {{"apiVersion", "scheduling.k8s.io/v1"},
        {"kind", "PriorityClass"},
        {"metadata", {{"name", "low"}, {"creationTimestamp", "2023-11-14T22:13:20Z"}}},
        {"value", -5}}},
      {"token request",
       Envelope("authentication.k8s.io/v1", "TokenRequest",
                Bytes(2, Bytes(1, "aud") + Number(4, 900))),
       {{"apiVersion", "authentication.k8s.io/v1"},
        {"kind", "TokenRequest"},
        {"spec", {{"audiences", {"aud"}}, {"expirationSeconds", 900}}}}},
      {"object embedded in protobuf",
       Envelope(
           "apps/v1", "ControllerRevision",
           Bytes(2, Bytes(1, Envelope("v1", "ConfigMap", Bytes(1, Bytes(1, "c"))))) + Number(3, 2)),
       {{"apiVersion", "apps/v1"},
        {"kind", "ControllerRevision"},
        {"data", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}}},
        {"revision", 2}}},
      {"rules review of kubectl auth can-i --list",
       Envelope("authorization.k8s.io/v1", "SelfSubjectRulesReview", Bytes(2, Bytes(1, "team"))),
       {{"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SelfSubjectRulesReview"},
        {"spec", {{"namespace", "team"}}}}},
  };
  // ASSERT ends the test at the first body that fails to decode, since there is no value to
  // compare; a mere mismatch is reported and the loop goes on.
  for (const auto& c : cases) {
    auto got = DecodeProtobufObject(c.body);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name << ": " << got->dump();
  }
}

TEST(ProtobufTest, EncodesNumbersAsVarintsWhateverTheirTagsSay) {
  // PriorityClass.value is tagged "bytes" but is an int32: field 2 is a varint.
  Json pc = {{"apiVersion", "scheduling.k8s.io/v1"},
             {"kind", "PriorityClass"},
             {"metadata", {{"name", "p"}}},
             {"value", 7}};
  auto encoded = EncodeProtobufObject(pc);
  ASSERT_TRUE(encoded.ok()) << encoded.error().text();
  // Looks for the bytes 0x10 0x07, the key of field 2 as a varint followed by the value. A
  // length-delimited field 2 would start with 0x12.
  EXPECT_NE(encoded->find(Number(2, 7)), std::string::npos);
  auto decoded = DecodeProtobufObject(*encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ((*decoded)["value"], 7);
}

TEST(ProtobufTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string name, body;
    platform::core::ErrorKind kind;
  };
  using K = platform::core::ErrorKind;
  // The cut varint ends on 0xff, whose high bit promises another byte. The next case announces
  // five bytes and supplies two; its "ab" is a separate literal because a and b are hex digits and
  // would otherwise be absorbed into the \x05 escape.
  std::vector<Case> cases = {
      {"custom resource", Envelope("example.com/v1", "Widget", Bytes(1, Bytes(1, "w"))),
       K::kUnsupportedMediaType},
      {"no envelope", "{}", K::kBadRequest},
      {"cut varint", std::string("k8s\0", 4) + "\x0a\xff", K::kBadRequest},
      {"length past the end", std::string("k8s\0", 4) + "\x12\x05" + "ab", K::kBadRequest},
      {"string field sent as varint", Envelope("v1", "ConfigMap", Number(1, 3)), K::kBadRequest},
      {"time beyond the representable range",
       Envelope("v1", "ConfigMap", Bytes(1, Bytes(8, Number(1, uint64_t{1} << 62)))),
       K::kBadRequest},
  };
  // Embedded objects nest once: the decoding depth stays bounded.
  std::string nested = Envelope("v1", "ConfigMap", "");
  // Two rounds put a ConfigMap inside a ControllerRevision inside another one. A single level is
  // accepted, as the embedded object case of the decoding test shows, so this is the smallest body
  // past the limit.
  for (int i = 0; i < 2; ++i) {
    nested = Envelope("apps/v1", "ControllerRevision", Bytes(2, Bytes(1, nested)));
  }
  cases.push_back({"objects embedded twice", nested, K::kBadRequest});
  for (const auto& c : cases) {
    auto r = DecodeProtobufObject(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name << ": " << r.error().text();
  }
  // The encoder has to refuse as well: data maps strings to strings, and the number 1 is not
  // converted to "1".
  auto unfit =
      EncodeProtobufObject({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", {{"k", 1}}}});
  EXPECT_FALSE(unfit.ok());
}

}  // namespace
}  // namespace devcluster
