/*
 * Pins the exact text that the encoders, the time stamp and string helpers and the level-name
 * functions produce. Tests append to a fresh string and compare the whole result, so member order
 * and separators count as much as values. Time stamps follow the process's local zone, so a test
 * that prints one first puts a WithZone on the stack, which swaps TZ and puts the old setting back
 * when its scope ends.
 */
#include "platform/log/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/json/json.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

core::Time At(int64_t unix_millis) { return core::Time(std::chrono::milliseconds(unix_millis)); }

// Changes the zone for the whole process, not just one thread, so nothing else may depend on TZ
// while one of these is alive.
class WithZone {
 public:
  explicit WithZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may overwrite or free the text that getenv points to.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; setenv alone need not change the zone it already holds.
    tzset();
  }
  ~WithZone() {
    // An unset TZ is not the same as an empty one, so the two cases are put back differently.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// POSIX TZ offsets count westwards, so "-5:30" lies east of UTC: 22:13:22 plus 5:30 gives 03:43:22
// on the next day. "3" lies west, and 22:13:23 becomes 19:13:23.
TEST(Encoder, ISO8601InZones) {
  struct Case {
    std::string name;
    const char* tz;
    int64_t millis;
    std::string want;
  };
  // Distinct seconds per case: the formatter caches one second per thread.
  const std::vector<Case> cases = {
      {"utc", "UTC0", 1700000000123, "2023-11-14T22:13:20.123Z"},
      {"utc_zero_millis", "UTC0", 1700000001000, "2023-11-14T22:13:21.000Z"},
      {"east", "<+0530>-5:30", 1700000002007, "2023-11-15T03:43:22.007+0530"},
      {"west", "<-03>3", 1700000003999, "2023-11-14T19:13:23.999-0300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithZone zone(c.tz);
    std::string out;
    AppendISO8601(At(c.millis), out);
    EXPECT_EQ(out, c.want);
  }
}

// The explicit length 5 keeps the NUL and the "x" after it, which a plain C string would lose. A
// sequence cut short gives one U+FFFD for each stray byte, here two, while whole UTF-8 characters
// pass through unescaped.
TEST(Encoder, JSONStringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"quote \" backslash \\", "\"quote \\\" backslash \\\\\""},
      {"line\nend\ttab\r", "\"line\\nend\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(in, out);
    EXPECT_EQ(out, want);
  }
}

TEST(Encoder, JSONLine) {
  WithZone zone("UTC0");
  auto enc = NewJSONEncoder(LowercaseLevelNames);
  std::string context;
  // The string is empty at this point, so the encoded member gets no leading comma; EncodeEntry
  // has to supply the one before it.
  enc->EncodeFields({{Field{"controller", "kustomization"}}}, context);
  // Covers the less obvious values: the largest uint64_t stays exact, 2.0 prints as 2, an empty
  // error becomes null, object keys come out sorted, and NaN turns into a string because JSON has
  // no number for it.
  const std::vector<Field> fields = {
      {"name", "app"},
      {"count", 3},
      {"big", uint64_t{18446744073709551615u}},
      {"ratio", 0.5},
      {"whole", 2.0},
      {"ok", true},
      {"took", 1500ms},
      {"err", core::Error::New("boom")},
      {"none", core::Error()},
      {"obj", platform::json::Json{{"b", 1}, {"a", "x"}}},
      {"null", nullptr},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
  };
  Entry entry{kWarnLevel, At(1700000010000), "velmont.runtime", "hello \"world\"", ""};
  std::string out;
  enc->EncodeEntry(entry, context, fields, out);
  EXPECT_EQ(
      out,
      "{\"ts\":\"2023-11-14T22:13:30.000Z\",\"level\":\"warn\",\"logger\":\"velmont.runtime\","
      "\"msg\":\"hello \\\"world\\\"\",\"controller\":\"kustomization\",\"name\":\"app\","
      "\"count\":3,\"big\":18446744073709551615,\"ratio\":0.5,\"whole\":2,\"ok\":true,"
      "\"took\":\"1.5s\",\"err\":\"boom\",\"none\":null,\"obj\":{\"a\":\"x\",\"b\":1},"
      "\"null\":null,\"nan\":\"NaN\"}\n");
}

// An empty logger name leaves out the "logger" member. Newlines in the stack are escaped, so the
// entry remains one line.
TEST(Encoder, JSONLineWithoutNameOrFieldsButStack) {
  WithZone zone("UTC0");
  auto enc = NewJSONEncoder(LowercaseLevelNames);
  Entry entry{kErrorLevel, At(1700000011000), "", "failed", "main\n\t/bin/x+0x10"};
  std::string out;
  enc->EncodeEntry(entry, "", {}, out);
  EXPECT_EQ(out,
            "{\"ts\":\"2023-11-14T22:13:31.000Z\",\"level\":\"error\",\"msg\":\"failed\","
            "\"stacktrace\":\"main\\n\\t/bin/x+0x10\"}\n");
}

TEST(Encoder, ConsoleLine) {
  WithZone zone("UTC0");
  auto enc = NewConsoleEncoder(CapitalLevelNames);
  struct Case {
    std::string name;
    Entry entry;
    std::string context;
    std::vector<Field> fields;
    std::string want;
  };
  // Context and fields share one JSON object, which is left out when both are empty. Unlike in
  // JSON, the stack follows as raw lines. The cases can share one second because the zone stays
  // the same.
  const std::vector<Case> cases = {
      {"bare",
       {kInfoLevel, At(1700000012000), "", "started", ""},
       "",
       {},
       "2023-11-14T22:13:32.000Z\tINFO\tstarted\n"},
      {"named_with_fields",
       {kDebugLevel, At(1700000012000), "setup", "loaded", ""},
       "\"a\":1",
       {{"b", "two"}},
       "2023-11-14T22:13:32.000Z\tDEBUG\tsetup\tloaded\t{\"a\":1,\"b\":\"two\"}\n"},
      {"stack",
       {kErrorLevel, At(1700000012000), "", "bad", "frame\n\tobj+0x1"},
       "",
       {},
       "2023-11-14T22:13:32.000Z\tERROR\tbad\nframe\n\tobj+0x1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    enc->EncodeEntry(c.entry, c.context, c.fields, out);
    EXPECT_EQ(out, c.want);
  }
}

// -2 and 7 lie just outside the named range of -1 to 5 and take the numeric form.
TEST(Encoder, LevelNames) {
  const std::vector<std::tuple<Level, std::string, std::string>> cases = {
      {-2, "Level(-2)", "LEVEL(-2)"},  {kDebugLevel, "debug", "DEBUG"},
      {kInfoLevel, "info", "INFO"},    {kWarnLevel, "warn", "WARN"},
      {kErrorLevel, "error", "ERROR"}, {kDPanicLevel, "dpanic", "DPANIC"},
      {kPanicLevel, "panic", "PANIC"}, {kFatalLevel, "fatal", "FATAL"},
      {7, "Level(7)", "LEVEL(7)"},
  };
  for (const auto& [level, lower, capital] : cases) {
    std::string l, c;
    LowercaseLevelNames(level, l);
    CapitalLevelNames(level, c);
    EXPECT_EQ(l, lower);
    EXPECT_EQ(c, capital);
  }
}

}  // namespace
}  // namespace platform::log
