/*
 * Runs the logger from flag text to written output and checks what comes out. Most tests build a
 * logger over a MemorySink and read its lines back; one redirects standard error to a file to
 * cover the default sink. For the flag table, Parsed makes the options, EmitScript logs a fixed
 * set of messages and Summarize reduces the output to values that can be compared. The remaining
 * tests cover the level tables, the encoders, the installed loggers and the usage text.
 */
#include "pkg/runtime/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/json/json.h"

namespace pkg::runtime::logger {
namespace {

using platform::json::Json;
using platform::log::Logger;
using platform::log::MemorySink;

// Goes through a real flag set, so the defaults come from BindFlags and not from Options, whose
// strings start out empty. A failed parse is reported with EXPECT because ASSERT cannot be used in
// a function that returns a value.
Options Parsed(std::vector<std::string> args) {
  platform::flags::FlagSet fs("velmont");
  Options opts;
  opts.BindFlags(fs);
  auto outcome = fs.Parse(std::span<const std::string>(args));
  EXPECT_TRUE(outcome.ok()) << outcome.error;
  return opts;
}

// "2006-01-02T15:04:05.000" followed by "Z" or "+hhmm"/"-hhmm".
bool LooksLikeISO8601Millis(const std::string& ts) {
  // A 'd' stands for any digit, and every other character has to match itself.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
  // At least one character must follow the milliseconds, since a time without a zone is not
  // accepted.
  if (ts.size() < shape.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != shape[i]) {
      return false;
    }
  }
  std::string zone = ts.substr(shape.size());
  if (zone == "Z") return true;
  // A numeric zone is a sign and four digits, so "+0200" passes and "+02:00" fails on its length.
  return zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
         std::all_of(zone.begin() + 1, zone.end(), [](char c) { return std::isdigit(c) != 0; });
}

// A line that is not valid JSON fails the test and is left out, so the result can be shorter than
// the sink's output.
std::vector<Json> JsonLines(const MemorySink& sink) {
  std::vector<Json> out;
  for (const std::string& line : sink.Lines()) {
    auto parsed = platform::json::Parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    if (parsed.ok()) out.push_back(*parsed);
  }
  return out;
}

// What one program run logs: a few messages at each verbosity, an error and
// a burst of 500 identical messages.
void EmitScript(const Logger& log) {
  log.V(TraceLevel).Info("trace message");
  log.V(DebugLevel).Info("debug message");
  log.Info("info message");
  log.Error(platform::core::Error::New("boom"), "error message");
  // Identical text within one second is what the sampler thins out. It keeps the first 100 and
  // then every 100th, here numbers 200, 300, 400 and 500, which makes 104. The count relies on the
  // loop finishing within one sampling interval.
  for (int i = 0; i < 500; ++i) log.Info("burst");
}

struct Summary {
  std::vector<std::string> levels_of_messages;  // level text per non-burst entry
  int burst = 0;
  bool error_has_stack = false;
};

// The console flag has to match the encoding the sink was written with, because the two formats
// are taken apart differently.
Summary Summarize(const MemorySink& sink, bool console) {
  Summary s;
  for (const std::string& line : sink.Lines()) {
    std::string level, msg;
    bool stack = false;
    if (console) {
      // An entry starts with its timestamp and therefore with a digit; lines that start otherwise
      // are skipped.
      if (line.empty() || line[0] == '\t' || !std::isdigit(static_cast<unsigned char>(line[0]))) {
        continue;  // stack trace lines follow their entry
      }
      std::vector<std::string> parts;
      std::stringstream ss(line);
      for (std::string part; std::getline(ss, part, '\t');) parts.push_back(part);
      // Console columns are time, level and message. With fewer columns at() throws, so a changed
      // layout fails the test instead of being misread.
      level = parts.at(1);
      msg = parts.at(2);
    } else {
      Json e = Json::parse(line);
      level = e["level"];
      msg = e["msg"];
      // Only JSON entries hold their trace in a field; for console output this stays false until
      // the check after the loop.
      stack = e.contains("stacktrace");
    }
    if (msg == "burst") {
      // Counted apart so that the level list stays short and does not depend on sampling.
      ++s.burst;
      continue;
    }
    s.levels_of_messages.push_back(level + ":" + msg);
    if (msg == "error message") s.error_has_stack = stack;
  }
  if (console) {
    // A console trace is on the lines after its entry, so the whole text is searched: a line
    // starting with a tab anywhere after the error message counts as a stack. This replaces the
    // value set in the loop.
    const std::string text = sink.Text();
    size_t at = text.find("error message");
    s.error_has_stack = at != std::string::npos && text.find("\n\t", at) != std::string::npos;
  }
  return s;
}

TEST(NewLogger, FlagCombinations) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool console;
    // Expected entries as "level:message", in the order EmitScript logs them.
    std::vector<std::string> want_messages;
    int want_burst;
    bool want_error_stack;
  };
  // Rows with "trace" want all 500 burst messages because sampling is off at that level, and
  // "error" wants 0 because info messages are below it. Unknown encodings print "Level(-2)" since
  // no level encoder is set for them.
  const std::vector<Case> cases = {
      {"defaults", {}, false, {"info:info message", "error:error message"}, 104, false},
      {"trace",
       {"--log-level=trace"},
       false,
       {"trace:trace message", "debug:debug message", "info:info message", "error:error message"},
       500,
       true},
      {"debug",
       {"--log-level", "debug"},
       false,
       {"debug:debug message", "info:info message", "error:error message"},
       104,
       true},
      {"error", {"--log-level=error"}, false, {"error:error message"}, 0, false},
      {"warn_is_info_with_default_stacks",
       {"--log-level=warn"},
       false,
       {"info:info message", "error:error message"},
       104,
       true},
      {"level_names_are_case_sensitive",
       {"--log-level=DEBUG"},
       false,
       {"info:info message", "error:error message"},
       104,
       true},
      {"console_trace",
       {"--log-encoding=console", "--log-level=trace"},
       true,
       {"TRACE:trace message", "DEBUG:debug message", "INFO:info message", "ERROR:error message"},
       500,
       true},
      {"console_info",
       {"--log-encoding=console"},
       true,
       {"INFO:info message", "ERROR:error message"},
       104,
       false},
      {"unknown_encoding_is_json_without_trace_name",
       {"--log-encoding=text", "--log-level=trace"},
       false,
       {"Level(-2):trace message", "debug:debug message", "info:info message",
        "error:error message"},
       500,
       true},
      {"encoding_is_case_sensitive",
       {"--log-encoding=JSON", "--log-level=trace"},
       false,
       {"Level(-2):trace message", "debug:debug message", "info:info message",
        "error:error message"},
       500,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row keeps the entries of earlier rows out of the summary.
    auto sink = std::make_shared<MemorySink>();
    EmitScript(NewLogger(Parsed(c.args), sink));
    Summary s = Summarize(*sink, c.console);
    EXPECT_EQ(s.levels_of_messages, c.want_messages);
    EXPECT_EQ(s.burst, c.want_burst);
    EXPECT_EQ(s.error_has_stack, c.want_error_stack);
  }
}

// Passes no sink, so the logger has to find standard error by itself; the test swaps the
// descriptor underneath it and reads the file back.
TEST(NewLogger, DefaultsWriteJSONToStandardError) {
  Options opts = Parsed({});
  EXPECT_EQ(opts.LogEncoding, "json");
  EXPECT_EQ(opts.LogLevel, "info");

  // mkstemp overwrites the X characters with a unique suffix, so this must be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/logger_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps a second descriptor for the real standard error, without which it could not be restored
  // after dup2 replaces it.
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  NewLogger(opts).WithName("setup").Info("starting", {{"version", "1.0"}});
  // Standard error is restored before the checks, so that later output does not end up in the
  // temporary file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // The line is already in memory, so the file can go before the checks run and none of them can
  // leave it behind.
  std::remove(path);

  Json e = Json::parse(line);
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["logger"], "setup");
  EXPECT_EQ(e["msg"], "starting");
  EXPECT_EQ(e["version"], "1.0");
  EXPECT_FALSE(e.contains("caller"));
  std::string ts = e["ts"];
  EXPECT_TRUE(LooksLikeISO8601Millis(ts)) << ts;
  // Keys in order: time, level, name, message, then the pairs.
  EXPECT_EQ(line.find("{\"ts\":"), 0u);
  // Order is checked on the raw text, because lookups in the parsed object would not show it.
  EXPECT_LT(line.find("\"level\""), line.find("\"logger\""));
  EXPECT_LT(line.find("\"logger\""), line.find("\"msg\""));
  EXPECT_LT(line.find("\"msg\""), line.find("\"version\""));
}

TEST(NewLogger, Tables) {
  EXPECT_EQ(levelStrings.size(), 4u);
  // Plain numbers instead of the library's constants, so a change in the constants shows up here
  // too.
  EXPECT_EQ(levelStrings.at("trace"), -2);
  EXPECT_EQ(levelStrings.at("debug"), -1);
  EXPECT_EQ(levelStrings.at("info"), 0);
  EXPECT_EQ(levelStrings.at("error"), 2);
  EXPECT_EQ(stackLevelStrings.at("trace"), 2);
  EXPECT_EQ(stackLevelStrings.at("debug"), 2);
  EXPECT_EQ(stackLevelStrings.at("info"), 4);
  EXPECT_EQ(stackLevelStrings.at("error"), 4);
  // A message at verbosity n is written when the level is -n or lower.
  for (const auto& [name, level] : levelStrings) {
    auto sink = std::make_shared<MemorySink>();
    Logger log = NewLogger(Options{"json", name}, sink);
    for (int v : {InfoLevel, DebugLevel, TraceLevel}) {
      // At "debug" the level is -1: V(0) and V(1) are enabled since -1 <= 0 and -1 <= -1, while
      // V(2) is not since -1 > -2.
      EXPECT_EQ(log.V(v).Enabled(), level <= -v) << name << " V(" << v << ")";
    }
  }
}

TEST(LevelEncoders, TraceBelowDebug) {
  // The rows at -2 and -1 sit on either side of the boundary, and -5 shows that lower levels share
  // the trace name.
  const std::vector<std::tuple<Level, std::string, std::string>> cases = {
      {-5, "trace", "TRACE"}, {-2, "trace", "TRACE"}, {-1, "debug", "DEBUG"}, {0, "info", "INFO"},
      {1, "warn", "WARN"},    {2, "error", "ERROR"},  {4, "panic", "PANIC"},
  };
  for (const auto& [level, lower, capital] : cases) {
    // The encoders append to their argument, so each row needs empty strings.
    std::string l, c;
    LowercaseLevelEncoder(level, l);
    CapitalLevelEncoder(level, c);
    EXPECT_EQ(l, lower);
    EXPECT_EQ(c, capital);
  }
}

TEST(SetLogger, InstallsProcessAndLibraryLoggers) {
  auto sink = std::make_shared<MemorySink>();
  // Both loggers are process-wide state, so they are saved here and put back below for the tests
  // that follow.
  Logger before = platform::log::Default();
  Logger before_library = platform::log::LibraryLogger();
  SetLogger(NewLogger(Options{"json", "info"}, sink));
  platform::log::Default().Info("from the program");
  platform::log::LibraryLogger().Info("from the client");
  // Restored ahead of the ASSERT, which would leave the function on failure and skip anything
  // after it.
  platform::log::SetDefault(before);
  platform::log::SetLibraryLogger(before_library);
  auto entries = JsonLines(*sink);
  ASSERT_EQ(entries.size(), 2u);
  // The process-wide logger is installed without a name; only the library's logger gets one.
  EXPECT_FALSE(entries[0].contains("logger"));
  EXPECT_EQ(entries[1]["logger"], "runtime");
}

TEST(BindFlags, UsageTexts) {
  platform::flags::FlagSet fs("velmont");
  Options opts;
  opts.BindFlags(fs);
  // Compares the whole text, including the padding that aligns the descriptions, so any change to
  // a flag's name, default or wording fails here.
  EXPECT_EQ(fs.FlagUsages(),
            "      --log-encoding string   Log encoding format. Can be 'json' or 'console'. "
            "(default \"json\")\n"
            "      --log-level string      Log verbosity level. Can be one of 'trace', 'debug', "
            "'info', 'error'. (default \"info\")\n");
}

}  // namespace
}  // namespace pkg::runtime::logger
