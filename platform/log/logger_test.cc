/*
 * Runs whole loggers against a memory sink and checks which entries arrive and what they contain.
 * Captured wires a Config to its own sink and a fixed clock, the test logs through its logger, and
 * the lines are then read back raw or parsed as JSON. The last test works on the process-wide
 * loggers instead, so it depends on state outside its own objects.
 */
#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/json/json.h"
#include "platform/log/encoder.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The sink is shared with the logger's core, so the test can read what was written. Any sink or
// clock in the given config is replaced.
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log;

  explicit Captured(Config config) {
    config.sink = sink;
    // Fixes only the printed time stamp; sampling windows still run on the real steady clock.
    config.clock = [] { return core::Time(std::chrono::seconds(1700000000)); };
    log = New(std::move(config));
  }
  std::vector<Json> Entries() const {
    std::vector<Json> out;
    for (const std::string& line : sink->Lines()) {
      auto parsed = json::Parse(line);
      // A broken line fails the test but is skipped, so later indexes into the result would shift.
      EXPECT_TRUE(parsed.ok()) << line;
      if (parsed.ok()) out.push_back(*parsed);
    }
    return out;
  }
};

TEST(Logger, LevelFiltering) {
  struct Case {
    std::string name;
    Level threshold;
    std::function<void(const Logger&)> emit;
    std::vector<std::string> want_levels;
  };
  const std::vector<Case> cases = {
      {"info_drops_debug",
       kInfoLevel,
       [](const Logger& l) {
         l.V(1).Info("debug");
         l.Info("info");
       },
       {"info"}},
      {"trace_keeps_v2",
       -2,
       [](const Logger& l) {
         l.V(2).Info("trace");
         l.V(3).Info("too verbose");
       },
       {"Level(-2)"}},
      {"error_drops_info_and_warn",
       kErrorLevel,
       [](const Logger& l) {
         l.Info("info");
         l.Log(kWarnLevel, "warn");
         l.Error(core::Error::New("x"), "failed");
       },
       {"error"}},
      {"error_ignores_verbosity",
       kErrorLevel,
       [](const Logger& l) { l.V(5).Error(core::Error::New("x"), "failed"); },
       {"error"}},
      {"v_accumulates",
       -3,
       [](const Logger& l) {
         // Verbosities add up: 1 + 2 logs at level -3, which meets the threshold, while 1 + 3
         // gives -4 and is dropped.
         l.V(1).V(2).Info("three");
         l.V(1).V(3).Info("four");
       },
       {"Level(-3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.level = c.threshold;
    // Above every level used in the table, so no case spends time on capturing a stack.
    config.stacktrace_level = kPanicLevel;
    Captured cap(config);
    c.emit(cap.log);
    std::vector<std::string> got;
    for (const Json& e : cap.Entries()) got.push_back(e["level"].get<std::string>());
    EXPECT_EQ(got, c.want_levels);
  }
}

// V(1) is level -1, exactly the threshold, and passes; V(2) is below it. A logger without a core
// is not enabled at all.
TEST(Logger, EnabledFollowsVerbosity) {
  Config config;
  config.level = kDebugLevel;
  Captured cap(config);
  EXPECT_TRUE(cap.log.Enabled());
  EXPECT_TRUE(cap.log.V(1).Enabled());
  EXPECT_FALSE(cap.log.V(2).Enabled());
  EXPECT_FALSE(Logger().Enabled());
}

// Names join with a dot, and pairs appear in the order they were attached, with the entry's own
// last. An empty core::Error still logs at error level but adds no "error" member.
TEST(Logger, NamesValuesAndErrorField) {
  Captured cap(Config{});
  Logger log = cap.log.WithName("velmont").WithValues({{"controller", "kustomization"}});
  log.WithName("runtime").WithValues({{"attempt", 2}}).Info("retrying", {{"after", 1500ms}});
  log.Error(core::Error::New("connection refused"), "unable to record event", {{"name", "app"}});
  log.Error(core::Error(), "no error value");
  auto lines = cap.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0], "{\"ts\":\"" +
                    [] {
                      // The stamp depends on the local zone, so the expected text comes from the
                      // same function and the test passes in any zone.
                      std::string s;
                      AppendISO8601(core::Time(std::chrono::seconds(1700000000)), s);
                      return s;
                    }() +
                    "\",\"level\":\"info\",\"logger\":\"velmont.runtime\",\"msg\":\"retrying\","
                    "\"controller\":\"kustomization\",\"attempt\":2,\"after\":\"1.5s\"}");
  auto entries = cap.Entries();
  EXPECT_EQ(entries[1]["logger"], "velmont");
  EXPECT_EQ(entries[1]["error"], "connection refused");
  EXPECT_EQ(entries[1]["name"], "app");
  EXPECT_TRUE(entries[1].contains("stacktrace"));
  EXPECT_FALSE(entries[2].contains("error"));
}

TEST(Logger, StackTracesFromTheConfiguredLevel) {
  Config config;
  config.level = kDebugLevel;
  config.stacktrace_level = kErrorLevel;
  Captured cap(config);
  cap.log.Log(kWarnLevel, "warned");
  cap.log.Error(core::Error::New("e"), "failed");
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].contains("stacktrace"));
  ASSERT_TRUE(entries[1].contains("stacktrace"));
  // The trace names this test's frames, not only the logger's own.
  EXPECT_NE(entries[1]["stacktrace"].get<std::string>().find("\n\t"), std::string::npos);
}

// Of 500 equal messages the first 100 pass, then numbers 200, 300, 400 and 500, which makes 104.
// The other message has its own counter, so all 5 pass. The sum holds as long as the loop finishes
// within the one-second window.
TEST(Logger, SamplingBurst) {
  Config config;
  config.sampling = Sampling{};
  Captured cap(config);
  for (int i = 0; i < 500; ++i) cap.log.Info("same message");
  for (int i = 0; i < 5; ++i) cap.log.Info("other message");
  EXPECT_EQ(cap.sink->Lines().size(), 104u + 5u);
}

TEST(Logger, ConcurrentWritesKeepLinesWhole) {
  Captured cap(Config{});
  constexpr int kThreads = 8, kPerThread = 500;
  {
    // The jthreads join when this block ends, so all 8 × 500 = 4000 lines are in the sink before
    // they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; cap outlives the threads.
      threads.emplace_back([&cap, t] {
        Logger l = cap.log.WithValues({{"thread", t}});
        for (int i = 0; i < kPerThread; ++i)
          l.Info("line", {{"i", i}, {"pad", std::string(200, 'x')}});
      });
    }
  }
  auto entries = cap.Entries();
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(Logger, DefaultDiscards) {
  Logger l;
  l.Info("nothing");  // must not crash
  EXPECT_FALSE(l.Enabled(kFatalLevel));
}

// The library logger must not have been set earlier in the process, or the second line would not
// fall back to the default and show "runtime".
TEST(Logger, ProcessDefaultCanBeReplaced) {
  Captured cap(Config{});
  Logger before = Default();
  SetDefault(cap.log.WithName("runtime"));
  Default().Info("through the default");
  LibraryLogger().Info("library follows the default until set");
  SetLibraryLogger(cap.log.WithName("client"));
  LibraryLogger().Info("through the library logger");
  SetDefault(before);
  std::vector<std::string> names;
  for (const Json& e : cap.Entries()) names.push_back(e["logger"]);
  EXPECT_EQ(names, (std::vector<std::string>{"runtime", "runtime", "client"}));
}

}  // namespace
}  // namespace platform::log
