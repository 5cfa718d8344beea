/*
 * Exercises the flag set from registration through parsing to usage text, with real value types
 * behind the flags. A table drives most parsing cases: each row gets a new flag set bound to new
 * targets, and the outcome's status decides which checks apply. Output is captured in a string
 * stream, so both silence on success and the exact text on failure can be compared. Smaller tests
 * cover what the table leaves out: changed marks, replacement of defaults, argv handling, column
 * layout and integer limits. Error texts are compared literally, so a reworded message in a value
 * type fails here too.
 */
#include "platform/flags/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::flags {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Status = ParseOutcome::Status;

// The flags every case parses into, registered the way the programs do.
struct Targets {
  // The initial values differ from most of the defaults in Bind, such as 0 against 300 for the
  // burst, so the "defaults" case can tell whether registration wrote them.
  std::string name;
  bool verbose = false;
  int burst = 0;
  uint8_t jitter = 0;
  float qps = 0;
  core::Duration interval{};
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> gates;

  // The flags keep pointers to these members, so the object must stay in place, uncopied and
  // alive, for as long as the flag set parses.
  void Bind(FlagSet& fs) {
    fs.String("name", &name, "velmont", "The controller name.");
    fs.Bool("verbose", &verbose, false, "Log more.");
    fs.Int("kube-api-burst", &burst, 300, "The maximum burst queries-per-second of requests.");
    fs.Uint8("interval-jitter-percentage", &jitter, 5, "Percentage of jitter.");
    fs.Float32("kube-api-qps", &qps, 50, "The maximum queries-per-second of requests.");
    fs.Duration("requeue-dependency", &interval, seconds(30), "The interval.");
    fs.StringSlice("tag", &tags, {}, "Tags to add.");
    fs.StringToString("label", &labels, {}, "Labels to set.");
    fs.MapStringBool("feature-gates", &gates, {}, "Feature gates.");
  }
};

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Status status;
  std::string error;                          // exact message for kError
  std::function<void(const Targets&)> check;  // for kOk
  // Has an initializer so that rows without positional arguments can leave it out; such rows then
  // require Args() to be empty.
  std::vector<std::string> positional = {};
};

// Covers the accepted forms, both help forms and each kind of error. A row's status must agree
// with the fields it fills: `error` is compared only for kError, `check` and `positional` only for
// kOk.
TEST(FlagSet, ParseTable) {
  const std::vector<ParseCase> cases = {
      {"defaults",
       {},
       Status::kOk,
       "",
       [](const Targets& t) {
         // No argument was given, so these values can come only from registration.
         EXPECT_EQ(t.name, "velmont");
         EXPECT_EQ(t.burst, 300);
         EXPECT_EQ(t.jitter, 5);
         EXPECT_EQ(t.qps, 50.0f);
         EXPECT_EQ(t.interval, seconds(30));
       }},
      {"equals_form",
       {"--name=drisken", "--kube-api-burst=10"},
       Status::kOk,
       "",
       [](const Targets& t) {
         EXPECT_EQ(t.name, "drisken");
         EXPECT_EQ(t.burst, 10);
       }},
      {"separate_value",
       {"--name", "pellock", "--kube-api-qps", "2.5"},
       Status::kOk,
       "",
       [](const Targets& t) {
         EXPECT_EQ(t.name, "pellock");
         // 2.5 has an exact binary form, so comparing floats with == is sound here.
         EXPECT_EQ(t.qps, 2.5f);
       }},
      {"value_may_start_with_dash",
       {"--name", "--odd"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_EQ(t.name, "--odd"); }},
      {"empty_string_value",
       {"--name="},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_EQ(t.name, ""); }},
      {"bool_alone",
       {"--verbose"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_TRUE(t.verbose); }},
      {"bool_false_equals",
       {"--verbose=false"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_FALSE(t.verbose); }},
      {"bool_does_not_consume",
       {"--verbose", "false"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_TRUE(t.verbose); },
       {"false"}},
      {"duration",
       {"--requeue-dependency=1m30s"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_EQ(t.interval, seconds(90)); }},
      {"duration_millis",
       {"--requeue-dependency", "750ms"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_EQ(t.interval, milliseconds(750)); }},
      {"uint8_max",
       {"--interval-jitter-percentage=255"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_EQ(t.jitter, 255); }},
      {"slice_csv_and_repeat",
       {"--tag=a,b", "--tag", "\"c,d\"", "--tag="},
       Status::kOk,
       "",
       [](const Targets& t) {
         // "a,b" splits at its comma, the quoted "c,d" stays one element, and the empty "--tag="
         // adds nothing. The result has three elements, not four or five.
         EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b", "c,d"}));
       }},
      {"string_to_string",
       {"--label=a=1,b=2", "--label", "c=x,y"},
       Status::kOk,
       "",
       [](const Targets& t) {
         // The first argument holds two pairs. In "c=x,y" the part after the comma has no '=', and
         // the comma stays in the value instead of starting a new pair.
         EXPECT_EQ(t.labels,
                   (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "x,y"}}));
       }},
      {"feature_gates_accumulate",
       {"--feature-gates=a=true,b=false", "--feature-gates", " c = T ,, a=0"},
       Status::kOk,
       "",
       [](const Targets& t) {
         // The second use adds to the first and wins on a repeated key: a=true, then a=0, leaves
         // false. Spaces around names and values are dropped, the empty entry between the commas
         // is skipped, and "T" counts as true.
         EXPECT_EQ(t.gates, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"c", true}}));
       }},
      {"positional_interleaved",
       {"one", "--verbose", "two", "-"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_TRUE(t.verbose); },
       {"one", "two", "-"}},
      {"double_dash_ends_flags",
       {"--verbose", "--", "--name=x", "-h"},
       Status::kOk,
       "",
       [](const Targets& t) { EXPECT_EQ(t.name, "velmont"); },
       {"--name=x", "-h"}},
      {"help_long", {"--help"}, Status::kHelp, "", nullptr},
      {"help_short", {"--verbose", "-h", "--bogus"}, Status::kHelp, "", nullptr},
      {"unknown_flag", {"--x"}, Status::kError, "unknown flag: --x", nullptr},
      {"unknown_flag_with_value", {"--x=1"}, Status::kError, "unknown flag: --x", nullptr},
      {"unknown_shorthand", {"-v"}, Status::kError, "unknown shorthand flag: 'v' in -v", nullptr},
      {"bad_syntax_triple_dash", {"---name"}, Status::kError, "bad flag syntax: ---name", nullptr},
      {"bad_syntax_equals", {"--=x"}, Status::kError, "bad flag syntax: --=x", nullptr},
      {"needs_argument", {"--name"}, Status::kError, "flag needs an argument: --name", nullptr},
      {"int_syntax",
       {"--kube-api-burst=abc"},
       Status::kError,
       "invalid argument \"abc\" for \"--kube-api-burst\" flag: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax",
       nullptr},
      {"uint8_out_of_range",
       {"--interval-jitter-percentage=256"},
       Status::kError,
       "invalid argument \"256\" for \"--interval-jitter-percentage\" flag: strconv.ParseUint: "
       "parsing \"256\": value out of range",
       nullptr},
      {"uint8_negative",
       {"--interval-jitter-percentage", "-1"},
       Status::kError,
       "invalid argument \"-1\" for \"--interval-jitter-percentage\" flag: strconv.ParseUint: "
       "parsing \"-1\": invalid syntax",
       nullptr},
      {"bool_value",
       {"--verbose=maybe"},
       Status::kError,
       "invalid argument \"maybe\" for \"--verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax",
       nullptr},
      {"duration_value",
       {"--requeue-dependency=soon"},
       Status::kError,
       "invalid argument \"soon\" for \"--requeue-dependency\" flag: time: invalid duration "
       "\"soon\"",
       nullptr},
      {"float_value",
       {"--kube-api-qps=fast"},
       Status::kError,
       "invalid argument \"fast\" for \"--kube-api-qps\" flag: strconv.ParseFloat: parsing "
       "\"fast\": invalid syntax",
       nullptr},
      {"gate_without_equals",
       {"--feature-gates=a"},
       Status::kError,
       "invalid argument \"a\" for \"--feature-gates\" flag: malformed pair, expect string=bool",
       nullptr},
      {"gate_not_bool",
       {"--feature-gates=a=yes"},
       Status::kError,
       "invalid argument \"a=yes\" for \"--feature-gates\" flag: invalid value of a: yes, err: "
       "strconv.ParseBool: parsing \"yes\": invalid syntax",
       nullptr},
      {"slice_bare_quote",
       {"--tag=a\"b"},
       Status::kError,
       "invalid argument \"a\\\"b\" for \"--tag\" flag: parse error on line 1, column 2: bare "
       "\" in non-quoted-field",
       nullptr},
      {"map_without_pair",
       {"--label=novalue"},
       Status::kError,
       "invalid argument \"novalue\" for \"--label\" flag: novalue must be formatted as "
       "key=value",
       nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flag set for each row, because parsed values and changed marks would otherwise carry
    // over into the next one.
    FlagSet fs("velmont");
    std::ostringstream out;
    // Must precede Parse; otherwise messages go to standard error and the captured text stays
    // empty.
    fs.SetOutput(&out);
    Targets t;
    t.Bind(fs);
    ParseOutcome outcome = fs.Parse(std::span<const std::string>(c.args));
    // A wrong status ends the whole test, not just this row, since the checks below would then
    // compare unrelated fields. The parser's message is printed to show why.
    ASSERT_EQ(outcome.status, c.status) << outcome.error;
    switch (c.status) {
      case Status::kOk:
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(fs.Args(), c.positional);
        // Guards against an empty std::function, which throws when called.
        if (c.check) c.check(t);
        break;
      case Status::kHelp:
        EXPECT_EQ(outcome.ExitCode(), 0);
        // Help prints the usage with no message before it. The "help_short" row sets --verbose
        // first and still matches, because usage shows registered defaults, not current values.
        EXPECT_EQ(out.str(), fs.Usage());
        break;
      case Status::kError:
        EXPECT_EQ(outcome.ExitCode(), 2);
        EXPECT_EQ(outcome.error, c.error);
        // The message comes first on its own line, then the full usage, with nothing between or
        // after them.
        EXPECT_EQ(out.str(), c.error + "\n" + fs.Usage());
        break;
    }
  }
}

TEST(FlagSet, ChangedRecordsOnlyGivenFlags) {
  FlagSet fs("velmont");
  Targets t;
  t.Bind(fs);
  // Both values equal the registered defaults, so comparing values could not reveal that the flags
  // were given.
  const std::vector<std::string> args = {"--kube-api-burst=300", "--verbose=false"};
  ASSERT_TRUE(fs.Parse(std::span<const std::string>(args)).ok());
  EXPECT_TRUE(fs.Changed("kube-api-burst"));  // even when given its default
  EXPECT_TRUE(fs.Changed("verbose"));
  EXPECT_FALSE(fs.Changed("name"));
  // An unregistered name is answered with false, not treated as an error.
  EXPECT_FALSE(fs.Changed("no-such-flag"));
}

// For list and map flags the first use discards the default and later uses accumulate: {x, y}
// becomes {a}, then {a, b}.
TEST(FlagSet, DefaultsAreReplacedOnFirstUse) {
  FlagSet fs("p");
  std::vector<std::string> tags;
  std::map<std::string, bool> gates;
  fs.StringSlice("tag", &tags, {"x", "y"}, "");
  fs.MapStringBool("feature-gates", &gates, {{"old", true}}, "");
  const std::vector<std::string> args = {"--tag=a", "--tag=b", "--feature-gates=new=false"};
  ASSERT_TRUE(fs.Parse(std::span<const std::string>(args)).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  // The default entry "old" must be gone; merging instead of replacing would leave two entries.
  EXPECT_EQ(gates, (std::map<std::string, bool>{{"new", false}}));
}

TEST(FlagSet, StringArrayKeepsCommasAndOrder) {
  FlagSet fs("p");
  std::vector<std::string> names;
  fs.StringArray("override-manager", &names, {"dflt"}, "");
  const std::vector<std::string> args = {"--override-manager=a,b", "--override-manager", "c"};
  ASSERT_TRUE(fs.Parse(std::span<const std::string>(args)).ok());
  // Two uses give exactly two elements. Splitting at commas would give three, and keeping the
  // default would put "dflt" in front.
  EXPECT_EQ(names, (std::vector<std::string>{"a,b", "c"}));
}

TEST(FlagSet, ParsesArgvSkippingProgramName) {
  FlagSet fs("p");
  std::string name;
  fs.String("name", &name, "", "");
  const char* argv[] = {"/usr/bin/p", "--name", "x", "rest"};
  // The count includes the program path. Were it not skipped, it would be taken as positional,
  // having no leading dash, and Args() would start with it.
  ASSERT_TRUE(fs.Parse(4, argv).ok());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest"}));
}

// Compares the whole text, so a change in spacing, order or default display shows up.
TEST(FlagSet, UsageLayout) {
  FlagSet fs("velmont");
  Targets t;
  t.Bind(fs);
  std::string log_level;
  // The single quotes in this text are ordinary characters; only back quotes name an argument, so
  // the line keeps the type name "string".
  fs.String("log-level", &log_level, "info",
            "Log verbosity level. Can be one of 'trace', 'debug', 'info', 'error'.");
  std::string path;
  // Combines two layout rules: the back-quoted word replaces "string" as the argument name, and
  // the newline forces an indented second line.
  fs.String("kubeconfig", &path, "", "Path to a `file`.\nSecond line.");
  // The longest head is "--interval-jitter-percentage uint8", 40 characters with its indent, so
  // usage starts after 43. Lines are sorted by name, not by registration. An empty label map still
  // prints "(default [])", while the empty tag list, the empty gates and the false boolean print
  // no default.
  const std::string want =
      "Usage of velmont:\n"
      "      --feature-gates mapStringBool        Feature gates.\n"
      "      --interval-jitter-percentage uint8   Percentage of jitter. (default 5)\n"
      "      --kube-api-burst int                 The maximum burst queries-per-second of "
      "requests. (default 300)\n"
      "      --kube-api-qps float32               The maximum queries-per-second of "
      "requests. (default 50)\n"
      "      --kubeconfig file                    Path to a file.\n"
      "                                           Second line.\n"
      "      --label stringToString               Labels to set. (default [])\n"
      "      --log-level string                   Log verbosity level. Can be one of "
      "'trace', 'debug', 'info', 'error'. (default \"info\")\n"
      "      --name string                        The controller name. (default "
      "\"velmont\")\n"
      "      --requeue-dependency duration        The interval. (default 30s)\n"
      "      --tag strings                        Tags to add.\n"
      "      --verbose                            Log more.\n";
  EXPECT_EQ(fs.Usage(), want);
}

TEST(FlagSet, UsageShowsNonZeroDefaultsOfEveryType) {
  FlagSet fs("p");
  // These start without a value; registration stores the default before anything reads them.
  bool b;
  float f;
  core::Duration d;
  std::vector<std::string> s;
  fs.Bool("on", &b, true, "x");
  fs.Float32("ratio", &f, 0.25f, "x");
  fs.Duration("wait", &d, minutes(5), "x");
  fs.StringSlice("list", &s, {"a", "b c", "d,e"}, "x");
  // In the list, "b c" needs no quotes, but "d,e" is quoted because its comma would otherwise read
  // as a separator. The five minutes appear as "5m0s", with the zero seconds kept.
  EXPECT_EQ(fs.FlagUsages(),
            "      --list strings    x (default [a,b c,\"d,e\"])\n"
            "      --on              x (default true)\n"
            "      --ratio float32   x (default 0.25)\n"
            "      --wait duration   x (default 5m0s)\n");
}

}  // namespace
}  // namespace platform::flags

namespace platform::flags {
namespace {

// Tries both integer types at their limits and one step beyond, then checks how they appear in the
// usage.
TEST(FlagSet, Uint16AndInt64Ranges) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;
  };
  // 65535 is the largest 16-bit unsigned value and 65536 the first that does not fit. The accepted
  // size is the smallest signed 64-bit value, and 9223372036854775808 is one more than the
  // largest.
  const Case cases[] = {
      {{"--gc-interval=65535", "--size=-9223372036854775808"}, true, ""},
      {{"--gc-interval=65536"},
       false,
       "invalid argument \"65536\" for \"--gc-interval\" flag: strconv.ParseUint: parsing "
       "\"65536\": value out of range"},
      {{"--size=9223372036854775808"},
       false,
       "invalid argument \"9223372036854775808\" for \"--size\" flag: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    FlagSet fs("drisken");
    uint16_t gc = 0;
    int64_t size = 0;
    fs.Uint16("gc-interval", &gc, 10, "Minutes.");
    fs.Int64("size", &size, 268435456, "Bytes.");
    std::ostringstream out;
    fs.SetOutput(&out);
    auto outcome = fs.Parse(std::span<const std::string>(c.args));
    EXPECT_EQ(outcome.ok(), c.ok) << c.args[0];
    if (c.ok) {
      // These fixed values belong to the single accepted row; another accepted row would need
      // expectations of its own.
      EXPECT_EQ(gc, 65535);
      EXPECT_EQ(size, INT64_MIN);
    } else {
      // Searches for the message instead of comparing all the output, because the usage text
      // follows it.
      EXPECT_NE(out.str().find(c.error), std::string::npos) << out.str();
    }
  }
  // Nothing is parsed from here on; a flag set that has only been registered is enough to produce
  // usage.
  FlagSet fs("drisken");
  uint16_t gc = 0;
  int64_t size = 0;
  fs.Uint16("gc-interval", &gc, 10, "Minutes.");
  fs.Int64("size", &size, 268435456, "Bytes.");
  EXPECT_NE(fs.Usage().find("--gc-interval uint16"), std::string::npos);
  // The default must appear as plain decimal digits, without grouping or a unit.
  EXPECT_NE(fs.Usage().find("(default 268435456)"), std::string::npos);
}

}  // namespace
}  // namespace platform::flags
