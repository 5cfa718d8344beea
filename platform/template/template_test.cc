// The language itself, checked case by case against the output of the
// original implementation of the language on the same template and data.
#include "platform/template/template.h"

#include <gtest/gtest.h>

#include "platform/template/functions.h"

namespace platform::tmpl {
namespace {

// Builds the record that serves as "." and "$" in the table test. The type name given to it is
// part of the expected results: a lookup of a field it lacks must report "type main.Data", so
// renaming it breaks those cases.
Value TestData() {
  // The last member is the record's own text. {{.AutomationObject}} is expected to print "ns/auto"
  // from it, while {{.AutomationObject.Name}} still reads the field and prints "auto".
  Record obj{"main.Obj",
             {{"Namespace", Value::String("ns")}, {"Name", Value::String("auto")}},
             {},
             "ns/auto"};
  // The keys go in as b, a, c, yet ranging must give a=1;b=2;c=x, so insertion order cannot pass
  // for sorted order. The values mix integers and a string to show that one map may hold both.
  Value::Map m;
  m.emplace(Value::String("b"), Value::Int(2));
  m.emplace(Value::String("a"), Value::Int(1));
  m.emplace(Value::String("c"), Value::String("x"));
  // E and Nil are both false in a condition but print differently: an empty string gives nothing,
  // nil gives "<no value>". Values shows a similar split for a missing key: .Values.nokey prints
  // "<no value>", while index .Values "none" prints an empty string.
  Record data{"main.Data",
              {{"AutomationObject", Value::FromRecord(obj)},
               {"Values", Value::FromStringMap({{"env", "prod"}, {"team", "a"}})},
               {"N", Value::Int(3)},
               {"F", Value::Float(1.5)},
               {"S", Value::String("hi")},
               {"L", Value::FromList({Value::String("a"), Value::String("b"), Value::String("c")})},
               {"M", Value::FromMap(std::move(m))},
               {"E", Value::String("")},
               {"Nil", Value::Nil()}},
              {},
              std::nullopt};
  return Value::FromRecord(std::move(data));
}

// One row of the table. An error row does not say whether parsing or execution should fail, but
// its text does: parse errors carry only a line number, execution errors add a column and an
// "executing" part.
struct Case {
  std::string tmpl;
  bool is_error;
  std::string want;  // output, or the whole error text
};

// Each row is parsed and run on the same data, and either the output or the error text must match
// exactly. A new row needs no other code.
TEST(Template, MatchesTheLanguage) {
  // Lines count from 1 and columns from 0, so .Updated right after "{{" on the second line is 2:2.
  // For a field chain the column is the dot of the second field: 4 in {{.S.Foo}}, and still 9 in
  // {{.Values.env.x}}, though x is what fails. Some results are easy to misjudge: %.1f turns the
  // exact ties 1.25 and 2.25 into 1.2 and 2.2, print puts a space only between operands that are
  // both not strings (1 2a3 <nil>), and eq 1 2 3 1 is true because the first argument needs to
  // equal just one of the others.
  const std::vector<Case> cases = {
      {"plain text", false, "plain text"},
      {"{{.S}}", false, "hi"},
      {"a  {{- .S -}}  b", false, "ahib"},
      {"a {{- /* c */ -}} b", false, "ab"},
      {"{{.Values.env}}", false, "prod"},
      {"{{.Values.nokey}}", false, "<no value>"},
      {"{{range $k, $v := .M}}{{$k}}={{$v}};{{end}}", false, "a=1;b=2;c=x;"},
      {"{{range .L}}{{.}},{{else}}none{{end}}", false, "a,b,c,"},
      {"{{range .Nil}}x{{else}}none{{end}}", false, "none"},
      {"{{if .N}}yes{{else}}no{{end}}", false, "yes"},
      {"{{if eq .S \"x\"}}1{{else if eq .S \"hi\"}}2{{else}}3{{end}}", false, "2"},
      {"{{with .E}}set{{else}}unset{{end}}", false, "unset"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", false, "2"},
      {"{{printf \"%s-%d-%5.2f-%q-%v\" .S .N .F .S .L}}", false, "hi-3- 1.50-\"hi\"-[a b c]"},
      {"{{printf \"%d\" .S}}", false, "%!d(string=hi)"},
      {"{{printf \"%d %d\" 1}}", false, "1 %!d(MISSING)"},
      {"{{printf \"%d\" 1 \"x\"}}", false, "1%!(EXTRA string=x)"},
      {"{{printf \"%x %X %o %b %c %08.3f %-4d|%+d|%e|%g|%t\" 255 255 8 5 65 3.14159 7 5 123456.789 "
       "0.00001 true}}",
       false, "ff FF 10 101 A 0003.142 7   |+5|1.234568e+05|1e-05|true"},
      {"{{.F}} {{1e6}} {{0x1F}} {{'a'}} {{1.0}} {{-7}} {{1_000}}", false,
       "1.5 1e+06 31 97 1 -7 1000"},
      {"{{len .L}} {{index .L 1}} {{index .M \"c\"}} {{slice .S 1}} {{index .Values \"none\"}}|",
       false, "3 b x i |"},
      {"{{.L | len}} {{\"x\" | printf \"%s-%s\" \"y\"}}", false, "3 y-x"},
      {"{{and 1 0 2}} {{or 0 \"\" \"z\"}} {{not 0}} {{and 1 2}}", false, "0 z true 2"},
      {"{{html \"<a href='x'>\"}} {{js \"it's <b>\"}} {{urlquery \"a b&c/d\"}}", false,
       "&lt;a href=&#39;x&#39;&gt; it\\'s \\u003Cb\\u003E a+b%26c%2Fd"},
      {"{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" .S}}{{block \"B\" .N}}<{{.}}>{{end}}", false,
       "[hi]<3>"},
      {"{{range $i, $e := .L}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $i "
       "2}}{{break}}{{end}}{{$e}}{{end}}",
       false, "a"},
      {"{{.AutomationObject}} {{.AutomationObject.Name}}", false, "ns/auto auto"},
      {"{{print 1 2 \"a\" 3 nil}} {{println \"x\" 1}}", false, "1 2a3 <nil> x 1\n"},
      {"{{lt 1 2}} {{ge \"b\" \"a\"}} {{ne 1 2}} {{eq 1 2 3 1}} {{eq .Nil nil}}", false,
       "true true true true true"},
      {"{{$.S}}{{with .M}}{{$.N}}{{.a}}{{end}}", false, "hi31"},
      {"{{(index .L 0) | printf \"%s!\"}}", false, "a!"},
      {"{{\"a\\tb\"}} {{`raw\n`}}", false, "a\tb raw\n"},
      {"{{.Nil}} {{.M}} {{.L}} {{.Values}}", false,
       "<no value> map[a:1 b:2 c:x] [a b c] map[env:prod team:a]"},
      {"{{- range .L}}\n- {{.}}\n{{- end}}", false, "\n- a\n- b\n- c"},
      {"{{now}}", true, "template: commit message:1: function \"now\" not defined"},
      {"line1\n{{.Updated}}", true,
       "template: commit message:2:2: executing \"commit message\" at <.Updated>: can't evaluate "
       "field Updated in type main.Data"},
      {"{{.S.Foo}}", true,
       "template: commit message:1:4: executing \"commit message\" at <.S.Foo>: can't evaluate "
       "field Foo in type string"},
      {"{{if}}{{end}}", true, "template: commit message:1: missing value for if"},
      {"{{range .L}}", true, "template: commit message:1: unexpected EOF"},
      {"{{end}}", true, "template: commit message:1: unexpected {{end}}"},
      {"{{$x}}", true, "template: commit message:1: undefined variable \"$x\""},
      {"{{.S", true, "template: commit message:1: unclosed action"},
      {"{{index .L 5}}", true,
       "template: commit message:1:2: executing \"commit message\" at <index .L 5>: error calling "
       "index: index out of range: 5"},
      {"{{len 1}}", true,
       "template: commit message:1:2: executing \"commit message\" at <len 1>: error calling len: "
       "len of type int"},
      {"{{template \"nope\"}}", true,
       "template: commit message:1:11: executing \"commit message\" at <{{template \"nope\"}}>: "
       "template \"nope\" not defined"},
      {"{{break}}", true, "template: commit message:1: {{break}} outside {{range}}"},
      {"{{lt 1 \"a\"}}", true,
       "template: commit message:1:2: executing \"commit message\" at <lt 1 \"a\">: error calling "
       "lt: incompatible types for comparison"},
      {"{{not}}", true,
       "template: commit message:1:2: executing \"commit message\" at <not>: wrong number of args "
       "for not: want 1 got 0"},
      {"{{.Values.env.x}}", true,
       "template: commit message:1:9: executing \"commit message\" at <.Values.env.x>: can't "
       "evaluate field x in type string"},
      {"{{.Nil.x}}", true,
       "template: commit message:1:6: executing \"commit message\" at <.Nil.x>: nil pointer "
       "evaluating interface {}.x"},
      {"{{1 2}}", true,
       "template: commit message:1:2: executing \"commit message\" at <1>: can't give argument to "
       "non-function 1"},
      {"{{\"x\" | 1}}", true,
       "template: commit message:1: non executable command in pipeline stage 2"},
      {"{{printf \"%s\" .AutomationObject}} {{printf \"%v|%6s|%-6s|%.1s\" .AutomationObject \"ab\" "
       "\"ab\" \"xyz\"}}\n",
       false, "ns/auto ns/auto|    ab|ab    |x\n"},
      {"{{- 3 -}} x {{-3}}", false, "3x -3"},
      {"a {{/* c */}} b {{- /* d */}} c", false, "a  b c"},
      {"{{with $x := .S}}{{$x}}{{.}}{{end}}", false, "hihi"},
      {"{{range $i, $e := .L}}{{$i}}{{$e}}{{end}}", false, "0a1b2c"},
      {"{{range $e := .L}}{{$e}}{{end}}", false, "abc"},
      {"{{len .Values}} {{index .M \"b\"}} {{slice .L 1 2}} {{slice .S 0 1}}", false, "2 2 [b] h"},
      {"{{eq 1 1.0}}", true, "template: commit message:1:2: executing \"commit message\" at <eq 1 1.0>: error calling eq: incompatible types for comparison"},
      {"{{printf \"%5.1f|%-8v|%08d|%x|%X|%q\" 1.25 \"s\" -42 \"hi\" 255 'x'}}", false, "  1.2|s       |-0000042|6869|FF|'x'"},
      {"{{print .Values}} {{printf \"%v\" .M}} {{printf \"%s\" .L}}", false, "map[env:prod team:a] map[a:1 b:2 c:x] [a b c]"},
      {"{{(.M).a}} {{(index .L 2)}}", false, "1 c"},
      {"{{define \"x\"}}{{$}}{{.}}{{end}}{{template \"x\" 5}}", false, "55"},
      {"{{if and .S (not .E)}}ok{{end}} {{or .E .Nil}}|", false, "ok <no value>|"},
      {"{{range .M}}{{.}}{{end}}", false, "12x"},
      {"{{ .S | printf \"%s-%s\" .S }}", false, "hi-hi"},
      {"{{\"a\" | eq \"a\"}} {{3 | lt 2}}", false, "true true"},
      {"{{with .Nil}}x{{else with .S}}{{.}}{{end}}", true, "template: commit message:1: unexpected <with> in else"},
      {"{{.N | printf \"%d%%\"}}", false, "3%"},
      {"{{printf \"%6.2e|%g|%G|%v\" 1234.5 1e21 1e-7 100000000.0}}", false, "1.23e+03|1e+21|1E-07|1e+08"},
      {"{{printf \"%t %v %d\" false true 'a'}}", false, "false true 97"},
      {"{{printf \"%c|%U|%#x|%#o|% d|%+.1f\" 0x1F600 0x1F600 255 8 5 2.25}}", false, "😀|U+1F600|0xff|010| 5|+2.2"},
      {"{{printf \"%-5s|%5s|%.2s|%5.1s|\" \"abc\" \"abc\" \"abc\" \"abc\"}}", false, "abc  |  abc|ab|    a|"},
      {"{{printf \"%v %v\" 1}}", false, "1 %!v(MISSING)"},
      {"{{printf \"%z\" 1}}", false, "%!z(int=1)"},
      {"{{printf \"%s\" nil}} {{printf \"%d\" nil}}", false, "%!s(<nil>) %!d(<nil>)"},
      {"{{index .L -1}}", true, "template: commit message:1:2: executing \"commit message\" at <index .L -1>: error calling index: index out of range: -1"},
      {"{{index .S 0}}", false, "104"},
      {"{{.L.x}}", true, "template: commit message:1:4: executing \"commit message\" at <.L.x>: can't evaluate field x in type []interface {}"},
      {"{{template \"a\" .}}{{define \"a\"}}A{{.S}}{{end}}", false, "Ahi"},
      {"{{range $k, $v := .Values}}{{$k}}{{end}}{{$k}}", true, "template: commit message:1: undefined variable \"$k\""},
      {"{{if .S}}{{$z := 1}}{{end}}{{$z}}", true, "template: commit message:1: undefined variable \"$z\""},
      {"{{ .S }", true, "template: commit message:1: unexpected \"}\" in operand"},
      {"{{ \"unterminated }}", true, "template: commit message:1: unterminated quoted string"},
      {"{{ 1.2.3 }}", true, "template: commit message:1: unexpected \".3\" in operand"},
      {"{{range .L}}{{else}}{{else}}{{end}}", true, "template: commit message:1: expected end; found {{else}}"},
      {"{{ and }}", true, "template: commit message:1:3: executing \"commit message\" at <and>: wrong number of args for and: want at least 1 got 0"},
      {"{{ (1) | printf \"%d\" }}", false, "1"},
      {"{{ html .S \"<\" }} {{ js \"\\u2028\" }} {{ urlquery \"é\" }}\n", false, "hi&lt; \\u2028 %C3%A9\n"},
  };
  // Built once and shared by the rows, since Execute takes it by const reference.
  Value data = TestData();
  // The checks in this loop are EXPECTs, so one wrong row is reported and the remaining rows still
  // run.
  for (const Case& c : cases) {
    std::string got;
    // The name given here appears in each expected error text, so the two must change together.
    // Unknown functions, undefined variables and unbalanced blocks are reported by this call,
    // before any data is involved.
    auto t = Template::Parse("commit message", c.tmpl, Functions());
    if (!t.ok()) {
      // A failed parse leaves no template to run, so its error text becomes the result to compare.
      got = t.error().text();
      EXPECT_TRUE(c.is_error) << c.tmpl << ": parse failed: " << got;
    } else {
      auto r = t->Execute(data);
      if (r.ok()) {
        got = *r;
        // Catches a row that should fail but produced output; the text comparison below then fails
        // as well and shows both strings.
        EXPECT_FALSE(c.is_error) << c.tmpl << ": wanted an error, got " << got;
      } else {
        got = r.error().text();
        EXPECT_TRUE(c.is_error) << c.tmpl << ": failed: " << got;
      }
    }
    // Compares whole strings, including spaces and newlines, which the trim marker rows depend on.
    // The template is printed because the rows have no names.
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
}

// Functions that read the clock, randomness, the environment or the network
// are not in the library; naming one fails when the template is parsed.
TEST(Template, NondeterministicFunctionsAreAbsent) {
  // Names are resolved before arguments are counted, so the bare name is enough even for functions
  // that would take arguments.
  for (const char* name :
       {"date", "date_in_zone", "date_modify", "now", "htmlDate", "htmlDateInZone", "dateInZone",
        "dateModify", "randAlphaNum", "randAlpha", "randAscii", "randNumeric", "randBytes",
        "uuidv4", "env", "expandenv", "getHostByName"}) {
    // The leading "x\n" moves the action to the second line, so the expected ":2:" also shows that
    // lines are counted through plain text. The std::string is needed because a literal and a char
    // pointer cannot be added.
    auto t = Template::Parse("commit message", std::string("x\n{{ ") + name + " }}", Functions());
    // Stops the test here, since the next check reads an error that exists only when parsing
    // failed.
    ASSERT_FALSE(t.ok()) << name;
    EXPECT_EQ(t.error().text(),
              std::string("template: commit message:2: function \"") + name + "\" not defined");
  }
}

// Makes a record used as a map key. Its fields can be read by name, and the two getters give the
// same strings through methods.
Value Identifier(std::string api_version, std::string kind, std::string name, std::string ns) {
  // The order of these fields is the sort order of the keys: APIVersion is compared first and
  // Namespace last. Moving one changes the order in which a range visits the records.
  Record r{"update.ObjectIdentifier",
           {{"APIVersion", Value::String(api_version)},
            {"Kind", Value::String(kind)},
            {"Name", Value::String(name)},
            {"Namespace", Value::String(ns)}},
           {},
           std::nullopt};
  // Each lambda keeps its own copy of the string, because the parameters are gone by the time a
  // template calls the method.
  r.methods["GetKind"] = [k = kind] { return Value::String(k); };
  r.methods["GetName"] = [n = name] { return Value::String(n); };
  return Value::FromRecord(std::move(r));
}

// Maps keyed by records are visited in field order (APIVersion, Kind, Name,
// Namespace), whatever the insertion order; methods without arguments are
// called like fields.
TEST(Template, RecordKeysRangeInFieldOrder) {
  // The record expected last goes in first, and the counts 3, 1 and 2 differ, so the output shows
  // both the order and which count belongs to which key.
  Value::Map objects;
  objects.emplace(Identifier("v1", "Service", "a", "default"), Value::Int(3));
  objects.emplace(Identifier("apps/v1", "Deployment", "web", "prod"), Value::Int(1));
  objects.emplace(Identifier("apps/v1", "Deployment", "api", "prod"), Value::Int(2));
  Value changed_objects = Value::FromMap(objects);
  Record changed{"update.Result", {}, {}, std::nullopt};
  // The record has no fields, so .Changed.Objects can be found only as a method. The map is
  // captured by value and lives as long as the record does.
  changed.methods["Objects"] = [changed_objects] { return changed_objects; };
  Value data = Value::FromRecord(
      Record{"update.TemplateData", {{"Changed", Value::FromRecord(changed)}}, {}, std::nullopt});

  // The "-}}" after range removes the newline that follows it, so no blank line precedes an entry.
  // The "{{ end" has no left marker, so the newline closing each entry stays. GetKind is a method
  // and Name a field, written the same way.
  auto t = Template::Parse("commit message",
                           "{{ range $id, $n := .Changed.Objects -}}\n"
                           "{{ $id.GetKind }}/{{ $id.Name }}={{ $n }}\n"
                           "{{ end -}}",
                           Functions());
  // Stops the test on a failed parse, because the template is dereferenced next.
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto out = t->Execute(data);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // "apps/v1" sorts before "v1", so both Deployments precede the Service. They tie on APIVersion
  // and Kind, and Name then puts api before web.
  EXPECT_EQ(*out, "Deployment/api=2\nDeployment/web=1\nService/a=3\n");

  // Parsing succeeds although no such field exists: fields are looked up in the data during
  // execution, unlike function names.
  auto removed = Template::Parse("commit message", "{{ .Changed.ImageResult }}", Functions());
  ASSERT_TRUE(removed.ok());
  // Column 11 is the dot before ImageResult, counted from 0. The type named is that of the record
  // searched, update.Result, not that of the outer data.
  EXPECT_EQ(removed->Execute(data).error().text(),
            "template: commit message:1:11: executing \"commit message\" at "
            "<.Changed.ImageResult>: can't evaluate field ImageResult in type update.Result");
}

// A template that calls itself stops at a fixed depth instead of
// exhausting the stack.
TEST(Template, RecursionIsBounded) {
  // "r" has no condition that ends the recursion, so only the depth limit can stop it. No extra
  // functions are passed, as the template uses none.
  auto t = Template::Parse("commit message",
                           "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}");
  ASSERT_TRUE(t.ok()) << t.error().text();
  // Nil is enough, because the body only passes its dot on and never reads it.
  auto out = t->Execute(Value::Nil());
  ASSERT_FALSE(out.ok());
  // Looks for the limit message within the error, so the position and template name around it are
  // not fixed by this test. Changing the limit means changing the 1000 here.
  EXPECT_NE(out.error().text().find("exceeded maximum template depth (1000)"), std::string::npos)
      << out.error().text();
}

}  // namespace
}  // namespace platform::tmpl
