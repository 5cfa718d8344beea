/*
 * Checks that EncodeRecord and DecodeRecord, driven by each struct's Fields() tuple, agree on
 * which keys are written, how nested records and optionals map to JSON, and how an error names the
 * key at fault. Rec gathers many member shapes in one record, with Inner nested under a key and
 * Extra merged into its parent. The last test takes Thing, a minimal Object, through Scheme: a
 * failed Decode, registration, then a Decode that works.
 */
#include "platform/kube/types/record.h"

#include <gtest/gtest.h>

#include "platform/kube/types/condition.h"
#include "platform/kube/types/scheme.h"

namespace platform::kube::types {
namespace {

// The key is Required, so even an unset Inner encodes as {"name":""} rather than as an empty
// object.
struct Inner {
  std::string name;
  static constexpr auto Fields() { return std::make_tuple(Required("name", &Inner::name)); }
  bool operator==(const Inner&) const = default;
};

// Rec lists this through Inline, so "note" sits among Rec's own keys instead of under a key for
// the member.
struct Extra {
  std::string note;
  static constexpr auto Fields() { return std::make_tuple(Optional("note", &Extra::note)); }
  bool operator==(const Extra&) const = default;
};

struct Rec {
  std::string url;
  Duration interval{};
  std::optional<Duration> timeout;
  bool suspend = false;
  // The optional keeps an absent key apart from a present 0, which a plain integer could not do.
  std::optional<int64_t> size;
  std::vector<std::string> paths;
  std::optional<Inner> ref;
  Inner required_ref;
  // The optional element lets a null in the list keep its place: [{"name": "e"}, null] decodes to
  // two entries, the second without a value.
  std::vector<std::optional<Inner>> entries;
  std::vector<Condition> conditions;
  StringMap labels;
  Json raw;
  Extra extra;
  static constexpr auto Fields() {
    return std::make_tuple(
        Required("url", &Rec::url), Required("interval", &Rec::interval),
        Optional("timeout", &Rec::timeout), Optional("suspend", &Rec::suspend),
        Optional("size", &Rec::size), Optional("paths", &Rec::paths), Optional("ref", &Rec::ref),
        Required("requiredRef", &Rec::required_ref), Optional("entries", &Rec::entries),
        Optional("conditions", &Rec::conditions), Optional("labels", &Rec::labels),
        Optional("raw", &Rec::raw), Inline(&Rec::extra));
  }
  bool operator==(const Rec&) const = default;
};

// Required keys appear even at their defaults, a zero Duration as "0s", while false, empty and
// unset Optional members leave no key behind.
TEST(RecordTest, EmptyOptionalKeysAreLeftOut) {
  Rec r;
  EXPECT_EQ(EncodeRecord(r),
            Json::parse(R"({"url":"","interval":"0s","requiredRef":{"name":""}})"));
}

TEST(RecordTest, RoundTrip) {
  // Durations are spelled as the encoder writes them, "5m0s" and not "5m", because the end of the
  // test compares the encoded record with this same input.
  Json in = Json::parse(R"({
    "url": "https://example.com/repo", "interval": "5m0s", "timeout": "1m30s",
    "suspend": true, "size": 0, "paths": ["a", "b"], "ref": {"name": "main"},
    "requiredRef": {"name": "x"}, "entries": [{"name": "e"}, null],
    "conditions": [{"type": "Ready", "status": "True", "lastTransitionTime": "2024-01-01T00:00:00Z",
                    "reason": "Succeeded", "message": "ok"}],
    "labels": {"k": "v"}, "raw": {"any": [1, 2]}, "note": "inline", "unknown": 42})");
  auto r = DecodeRecord<Rec>(in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->interval, std::chrono::minutes(5));
  EXPECT_EQ(r->size, 0);  // present zero stays present
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_FALSE(r->entries[1].has_value());
  EXPECT_EQ(r->extra.note, "inline");
  // Decoding accepts a key that Fields() does not list but does not keep it, so it must go before
  // the comparison.
  in.erase("unknown");
  EXPECT_EQ(EncodeRecord(*r), in);
}

TEST(RecordTest, WrongTypesNameTheKey) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Errors gain a prefix at each level, so a bad name inside ref reads "ref: name: ...". The
  // inputs also lack required keys, yet the text looked for is that of the wrong type.
  const std::vector<Case> cases = {
      {R"({"url": 1})", "url: expected a string"},
      {R"({"interval": "5 minutes"})", "interval: time: unknown unit"},
      {R"({"paths": "a"})", "paths: expected a list"},
      {R"({"ref": {"name": 3}})", "ref: name: expected a string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord<Rec>(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

// Carries nothing but the header and metadata, just enough to show that Decode picked the factory
// and then filled the object through FromJson.
class Thing : public Object {
 public:
  ObjectMeta meta;
  GroupVersionKind GetGroupVersionKind() const override { return {"g", "v1", "Thing"}; }
  const ObjectMeta& GetObjectMeta() const override { return meta; }
  ObjectMeta& GetObjectMeta() override { return meta; }
  Json ToJson() const override { return ObjectHeaderJson(GetGroupVersionKind(), meta); }
  Error FromJson(const Json& j) override { return ReadObjectMeta(j, &meta); }
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<Thing>(*this); }
};

TEST(SchemeTest, DecodesOnlyRegisteredKinds) {
  Scheme scheme;
  Json j = Json::parse(R"({"apiVersion":"g/v1","kind":"Thing","metadata":{"name":"t"}})");
  auto before = scheme.Decode(j);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(),
            "no kind \"Thing\" is registered for version \"g/v1\" in scheme");
  ASSERT_FALSE(scheme.AddKnownType<Thing>({"g", "v1", "Thing"}));
  // The tag is a static of the AddKnownType<Thing> instantiation, so both calls pass the same
  // address and the second returns an empty Error, which tests as false.
  ASSERT_FALSE(scheme.AddKnownType<Thing>({"g", "v1", "Thing"}));  // same again is fine
  auto after = scheme.Decode(j);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->GetName(), "t");
  // Without apiVersion and kind, Decode fails before it looks up a factory.
  EXPECT_FALSE(scheme.Decode(Json::parse(R"({"metadata":{}})")).ok());
}

}  // namespace
}  // namespace platform::kube::types
