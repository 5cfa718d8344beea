/*
 * Checks tag selection from the spec down to the chosen tag, mostly by tables whose rows run
 * through one loop and name themselves on failure. Pick folds results and errors into one string
 * so that a row can expect either. The memo test tells kept results from new ones by comparing
 * pointers, and its steps depend on each other, because each call may change which list the memo
 * holds.
 */
#include "drisken/internal/policy/policy.h"

#include <gtest/gtest.h>

#include "drisken/internal/policy/last_list.h"

namespace drisken::policy {
namespace {

using api::v1::ImagePolicyChoice;
using Tags = std::vector<std::string>;

// The latest tag, or "error: <text>".
std::string Pick(const ImagePolicyChoice& choice, const Tags& tags) {
  auto p = PolicerFromSpec(choice);
  if (!p.ok()) return "error: " + p.error().text();
  auto got = (*p)->Latest(tags);
  std::string text = got.ok() ? *got : "error: " + got.error().text();
  // SemVer alone has a second way in, so each semver row tests both.
  if (const auto* semver = dynamic_cast<const SemVer*>(p->get())) {
    // Versions read beforehand pick the same tag or fail the same way.
    auto parsed = semver->Latest(tags, ParseVersions(tags));
    EXPECT_EQ(parsed.ok() ? *parsed : "error: " + parsed.error().text(), text);
  }
  return text;
}

// This helper and the two after it set one member each; a default choice has none, which the last
// row uses.
ImagePolicyChoice Semver(std::string range) {
  ImagePolicyChoice c;
  c.semver = api::v1::SemVerPolicy{std::move(range)};
  return c;
}
ImagePolicyChoice Alpha(std::string order) {
  ImagePolicyChoice c;
  c.alphabetical = api::v1::AlphabeticalPolicy{std::move(order)};
  return c;
}
ImagePolicyChoice Num(std::string order) {
  ImagePolicyChoice c;
  c.numerical = api::v1::NumericalPolicy{std::move(order)};
  return c;
}

TEST(Policer, Latest) {
  // Both members are set, and the list used with it holds "x", which the numerical rule would
  // refuse; getting "1.0.0" shows that semver was chosen.
  ImagePolicyChoice both = Semver(">=1.0.0");
  both.numerical = api::v1::NumericalPolicy{"ASC"};
  struct Case {
    const char* name;
    ImagePolicyChoice choice;
    Tags tags;
    std::string want;
  };
  // In byte order "B" comes before "a", hence the two alphabetical results. "0x1p4" is 16, so
  // "-1.5" is the smallest of its row, and the unknown order comes back in upper case because the
  // spec folds it first.
  const Case cases[] = {
      {"semver skips non-versions",
       Semver("<2.0.0"),
       {"1.0.0", "latest", "1.2.0", "2.0.0"},
       "1.2.0"},
      {"semver none in range",
       Semver(">=3"),
       {"1.0.0", "2.0.0"},
       "error: unable to determine latest version from provided list"},
      {"semver needs two dots",
       Semver(">=1"),
       {"1.2", "1", "1.2.3.4"},
       "error: unable to determine latest version from provided list"},
      {"semver two dots with pre-release", Semver(">=1.0.0-0"), {"1.2-rc.1"}, "1.2-rc.1"},
      {"semver equal versions keep first", Semver(">=1.0.0"), {"v1.0.0", "1.0.0"}, "v1.0.0"},
      {"semver first member wins", both, {"1.0.0", "x"}, "1.0.0"},
      {"empty list", Semver(">=1.0.0"), {}, "error: version list argument cannot be empty"},
      {"alphabetical asc", Alpha("asc"), {"a", "b", "B"}, "b"},
      {"alphabetical desc", Alpha("Desc"), {"a", "b", "B"}, "B"},
      {"bad order",
       Alpha("ascending"),
       {"a"},
       "error: invalid order argument provided: 'ASCENDING', must be one of: ASC, DESC"},
      {"numerical later equal wins", Num("ASC"), {"9", "10", "1e1"}, "1e1"},
      {"numerical desc", Num("DESC"), {"9", "10", "-1.5", "0x1p4"}, "-1.5"},
      {"numerical bad tag after best",
       Num(""),
       {"1", "x"},
       "error: failed to parse invalid numeric value 'x'"},
      {"numerical NaN never stays", Num("ASC"), {"NaN", "3"}, "3"},
      {"numerical hex without exponent",
       Num("ASC"),
       {"0x10"},
       "error: failed to parse invalid numeric value '0x10'"},
      {"numerical overflow",
       Num("ASC"),
       {"1e400"},
       "error: failed to parse invalid numeric value '1e400'"},
      {"no member", ImagePolicyChoice{}, {"a"}, "error: given ImagePolicyChoice object is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(c.choice, c.tags), c.want) << c.name;
}

TEST(LastListMemo, DerivesOncePerList) {
  auto first = std::make_shared<const Tags>(Tags{"1.0.0", "latest", "v2.1.0"});
  auto second = std::make_shared<const Tags>(Tags{"3.0.0", "v1"});
  LastListMemo memo;
  auto a = memo.Versions(first);
  ASSERT_EQ(a->size(), 3u);
  // "latest" is no version, yet it keeps its empty place between the other two.
  EXPECT_TRUE((*a)[0] && !(*a)[1] && (*a)[2]);
  EXPECT_EQ((*a)[2]->minor, 1u);
  // The same pointer means the versions were not read again.
  EXPECT_EQ(memo.Versions(first).get(), a.get());

  auto f = memo.Filtered(first, "^v(?P<n>.*)", "$n");
  ASSERT_TRUE(f.ok());
  // Only "v2.1.0" starts with v; the key is what the group caught after it.
  EXPECT_EQ((*f)->items, Tags{"2.1.0"});
  EXPECT_EQ((*f)->filter->GetOriginalTag("2.1.0"), "v2.1.0");
  auto same = memo.Filtered(first, "^v(?P<n>.*)", "$n");
  ASSERT_TRUE(same.ok());
  // Pattern and template are equal, so the stored filter is handed out.
  EXPECT_EQ(same->get(), f->get());
  auto other = memo.Filtered(first, "^v", "");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->items, Tags{"v2.1.0"}) << "the template is part of the key";
  auto bad = memo.Filtered(first, "(", "");
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, since the rest is RE2's own wording.
  EXPECT_EQ(bad.error().text().rfind("invalid regular expression pattern '(': ", 0), 0u);

  // Another list: nothing derived from the first is handed out for it.
  auto b = memo.Versions(second);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0]->major, 3u);
  auto g = memo.Filtered(second, "^v(?P<n>.*)", "$n");
  ASSERT_TRUE(g.ok());
  // "v1" yields the key "1" although it is no full version: the filter works on text alone.
  EXPECT_EQ((*g)->items, Tags{"1"});
  EXPECT_EQ((*f)->filter->GetOriginalTag("2.1.0"), "v2.1.0") << "a result handed out stays valid";
  // The test still holds the old versions, so a newly built object cannot have the same address by
  // chance.
  EXPECT_NE(memo.Versions(first).get(), a.get()) << "only the last list is kept";
}

TEST(ParseNumber, Grammar) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  // "0x1.8p1" is 1.5 times 2, so 3. "1_0" fails at the underscore, "e1" has no mantissa, and
  // "+nan" fails because NaN takes no sign.
  const Case cases[] = {
      {"1e1", true, 10},   {"-Inf", true, -INFINITY}, {"infinity", true, INFINITY},
      {".5", true, 0.5},   {"1_0", false, 0},         {"1.", true, 1},
      {"", false, 0},      {"e1", false, 0},          {"+nan", false, 0},
      {"0x1.8p1", true, 3}};
  for (const auto& c : cases) {
    auto got = ParseNumber(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // A wrong verdict is already reported above; the value is read only where there is one.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // NaN is unequal even to itself, so it cannot be a row of the table and needs isnan.
  auto nan = ParseNumber("nAn");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(RegexFilter, KeysAndExpansion) {
  struct Case {
    const char* name;
    std::string pattern, extract;
    Tags tags;
    std::vector<std::pair<std::string, std::string>> want;  // key -> tag, in key order
  };
  // The rows cover three concerns: how templates expand, which tag a shared key maps to, and where
  // that key stands. With "b-1", "a-1", "b-2" the key "b" moves to the place of "b-2", so "a"
  // comes first. Lists in strictly descending order with an empty template take the path without
  // an index; repeated tags take the other.
  const Case cases[] = {
      {"named group",
       "^main-(?P<ts>[0-9]+)",
       "$ts",
       {"main-123-abc", "dev-1"},
       {{"123", "main-123-abc"}}},
      {"angle-bracket name", "^main-(?<ts>[0-9]+)", "${ts}", {"main-7"}, {{"7", "main-7"}}},
      {"later same key wins",
       "^main-(?P<ts>[0-9]+)",
       "$ts",
       {"main-5-a", "main-5-b"},
       {{"5", "main-5-b"}}},
      {"empty extract keys by tag", "^v", "", {"v1", "x", "v2"}, {{"v1", "v1"}, {"v2", "v2"}}},
      {"unanchored search", "rc", "", {"1.0-rc1"}, {{"1.0-rc1", "1.0-rc1"}}},
      {"go expand quirks", "^(a)(b)?", "$1x|${1}x|$$|$2|$", {"a"}, {{"|ax|$||$", "a"}}},
      {"keys in tag order", "^(.)-", "$1", {"b-1", "a-1", "b-2"}, {{"a", "a-1"}, {"b", "b-2"}}},
      {"descending list",
       "^v",
       "",
       {"v3", "v2", "v10", "x"},
       {{"v3", "v3"}, {"v2", "v2"}, {"v10", "v10"}}},
      {"a tag twice keeps its last place",
       "^v",
       "",
       {"v2", "v1", "v2"},
       {{"v1", "v1"}, {"v2", "v2"}}},
      {"a tag twice in descending order",
       "^v",
       "",
       {"v2", "v2", "v1"},
       {{"v2", "v2"}, {"v1", "v1"}}},
  };
  for (const auto& c : cases) {
    auto f = RegexFilter::New(c.pattern, c.extract);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text();
    (*f)->Apply(c.tags);
    std::vector<std::pair<std::string, std::string>> got;
    // Each key is mapped back through the filter, so a row checks both the order of the keys and
    // the tag behind each.
    for (const auto& k : (*f)->Items()) got.emplace_back(k, (*f)->GetOriginalTag(k));
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto bad = RegexFilter::New("(", "");
  // A failed compile must surface from New, before there is a filter to apply.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("invalid regular expression pattern '(': ", 0), 0u)
      << bad.error().text();
}

}  // namespace
}  // namespace drisken::policy
