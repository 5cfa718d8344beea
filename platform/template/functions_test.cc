// The function library, one row per behaviour worth pinning down.
#include "platform/template/functions.h"

#include <gtest/gtest.h>

namespace platform::tmpl {
namespace {

// One row of the table: a template and the exact text it must give. Rows share no state, because
// each one is parsed into its own template, so they can be added or reordered freely.
struct Case {
  // Used only in failure messages, to tell which row went wrong.
  std::string name;
  // Mostly written as raw strings, so that backslashes reach the lexer unchanged. The regex
  // replace row needs the ~ delimiter because its pattern contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  std::string tmpl;
  std::string want;  // output, or the error text when it starts with "template:"
};

// Runs each row through parsing and execution, so a row checks the lexer, the parser and argument
// passing as well as the function it names. In the error rows, "t:1:3" is template name, line and
// the byte offset of the function name, which follows the two braces and a space.
TEST(Functions, Table) {
  // Some rows pin down less obvious rules. A negative end in substr runs to the end of the text,
  // abbrev counts its three dots in the width (2 + 3 = 5), and merge keeps the value of the
  // earlier dictionary. In the dicts row, set changes $d itself, so the later print shows c. The
  // adler32sum result is decimal: for "abc" the two sums are 295 and 589, and 589 * 65536 + 295 =
  // 38600999. The repeat row asks for 800,000,000 bytes and must be refused.
  const std::vector<Case> cases = {
      {"trim family",
       R"({{ trim "  a b  " }}|{{ trimAll "-" "--a--" }}|{{ trimPrefix "v" "v1.2" }}|{{ trimSuffix ".yaml" "x.yaml" }})",
       "a b|a|1.2|x"},
      {"case",
       R"({{ upper "abC" }} {{ lower "ABc" }} {{ title "hello wide-world" }} {{ untitle "Hello World" }} {{ swapcase "aB" }})",
       "ABC abc Hello Wide-World hello world Ab"},
      {"case words",
       R"({{ snakecase "HTTPServerName" }} {{ kebabcase "fooBar baz" }} {{ camelcase "foo_bar_baz" }})",
       "http_server_name foo-bar-baz FooBarBaz"},
      {"substr and trunc",
       R"({{ substr 1 3 "abcdef" }} {{ substr 4 -1 "abcdef" }} {{ trunc 3 "abcdef" }} {{ trunc -2 "abcdef" }} {{ abbrev 5 "abcdefgh" }})",
       "bc ef abc ef ab..."},
      {"pipeline value comes last", R"({{ "nginx:1.2" | replace ":" "@" | upper }})", "NGINX@1.2"},
      {"repeat, nospace, initials",
       R"({{ repeat 3 "ab" }} {{ nospace " a b\tc " }} {{ initials "image update automation" }})",
       "ababab abc iua"},
      {"contains and prefixes",
       R"({{ contains "ell" "hello" }} {{ hasPrefix "he" "hello" }} {{ hasSuffix "lo" "hello" }})",
       "true true true"},
      {"quoting", R"({{ quote "a\"b" 1 }} {{ squote "x" }} {{ cat "a" 1 nil "b" }})",
       R"("a\"b" "1" 'x' a 1 b)"},
      {"indent", "{{ indent 2 \"a\\nb\" }}|{{ nindent 1 \"c\" }}", "  a\n  b|\n c"},
      {"plural", R"({{ plural "file" "files" 1 }} {{ plural "file" "files" 2 }})", "file files"},
      {"split family",
       R"({{ (split "," "a,b")._1 }} {{ splitList "," "a,b,c" }} {{ (splitn ":" 2 "a:b:c")._1 }} {{ join "-" (list "x" 1 nil) }})",
       "b [a b c] b:c x-1"},
      {"sortAlpha and toStrings",
       R"({{ sortAlpha (list "b" "a" "c") }} {{ toStrings (list 1 "x") | join "," }} {{ toString 1.5 }})",
       "[a b c] 1,x 1.5"},
      {"wrap", R"({{ wrap 10 "the quick brown fox jumps" }})", "the quick\nbrown fox\njumps"},
      {"regex",
       R"({{ regexMatch "^v[0-9]+" "v12" }} {{ regexFind "[0-9]+" "ab12cd34" }} {{ regexFindAll "[0-9]" "a1b2c3" 2 }} {{ regexSplit "[,;]" "a,b;c" -1 }})",
       "true 12 [1 2] [a b c]"},
      {"regex replace",
       R"~({{ regexReplaceAll "(\\w+)@(\\w+)" "me@host you@there" "${2}:$1" }} {{ regexReplaceAllLiteral "a" "banana" "$1" }} {{ regexReplaceAll "x*" "abc" "-" }})~",
       "host:me there:you b$1n$1n$1 -a-b-c-"},
      {"bad regex is an error", R"({{ regexMatch "(" "x" }})",
       "template: t:1:3: executing \"t\" at <regexMatch \"(\" \"x\">: error calling regexMatch: "
       "error parsing regexp: missing ): ("},
      {"lists",
       R"({{ first (list 1 2 3) }} {{ last (list 1 2 3) }} {{ rest (list 1 2 3) }} {{ initial (list 1 2 3) }} {{ reverse (list 1 2 3) }})",
       "1 3 [2 3] [1 2] [3 2 1]"},
      {"list edits",
       R"({{ append (list 1) 2 }} {{ prepend (list 1) 0 }} {{ concat (list 1) (list 2 3) }} {{ uniq (list 1 1 2 1) }} {{ without (list 1 2 3) 2 }} {{ compact (list 0 "" 1 "a") }})",
       "[1 2] [0 1] [1 2 3] [1 2] [1 3] [1 a]"},
      {"has and chunk",
       R"({{ has 2 (list 1 2) }} {{ has "2" (list 1 2) }} {{ chunk 2 (list 1 2 3) }})",
       "true false [[1 2] [3]]"},
      {"empty list functions", R"({{ first (list) }}|{{ len (rest (list)) }})", "<no value>|0"},
      {"dicts",
       R"({{ $d := dict "b" 2 "a" 1 }}{{ keys $d }} {{ values $d }} {{ get $d "a" }} {{ get $d "z" }}| {{ hasKey $d "b" }} {{ $_ := set $d "c" 3 }}{{ $d }} {{ unset $d "a" }})",
       "[a b] [1 2] 1 | true map[a:1 b:2 c:3] map[b:2 c:3]"},
      {"pick, omit, merge, dig, pluck",
       R"({{ $d := dict "a" 1 "b" 2 }}{{ pick $d "a" }} {{ omit $d "a" }} {{ merge (dict "a" 9) $d }} {{ dig "x" "y" "def" (dict "x" (dict "y" "found")) }} {{ dig "x" "z" "def" (dict "x" (dict)) }} {{ pluck "a" $d (dict "a" 5) }})",
       "map[a:1] map[b:2] map[a:9 b:2] found def [1 5]"},
      {"defaults",
       R"({{ default "d" "" }} {{ "" | default "d" }} {{ default "d" "given" }} {{ empty 0 }} {{ coalesce "" 0 "x" }} {{ ternary "y" "n" true }} {{ all 1 "a" }} {{ any 0 "" }})",
       "d d given true x y true false"},
      {"fail", R"({{ fail "stop here" }})",
       "template: t:1:3: executing \"t\" at <fail \"stop here\">: error calling fail: stop here"},
      {"conversions",
       R"({{ atoi "42" }} {{ atoi "x" }} {{ int "0x10" }} {{ int64 3.9 }} {{ float64 "2.5" }} {{ add1 (int "7") }})",
       "42 0 16 3 2.5 8"},
      {"math",
       R"({{ add 1 2 3 }} {{ sub 5 7 }} {{ mul 2 3 4 }} {{ div 7 2 }} {{ mod 7 2 }} {{ max 1 5 3 }} {{ min 4 2 }} {{ floor 1.7 }} {{ ceil 1.2 }} {{ round 3.14159 2 }})",
       "6 -2 24 3 1 5 2 1 2 3.14"},
      {"division by zero", R"({{ div 1 0 }})",
       "template: t:1:3: executing \"t\" at <div 1 0>: error calling div: integer divide by zero"},
      {"json",
       R"({{ toJson (dict "b" (list 1 "<x>") "a" nil) }} {{ toRawJson (dict "k" "<&>") }} {{ toJson 1e-7 }})",
       R"({"a":null,"b":[1,"\u003cx\u003e"]} {"k":"<&>"} 1e-7)"},
      {"pretty json", R"({{ toPrettyJson (dict "a" (list 1) "b" (dict)) }})",
       "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}"},
      {"encodings",
       R"({{ b64enc "hello" }} {{ b64dec "aGVsbG8=" }} {{ b32enc "hello" }} {{ b32dec "NBSWY3DP" }})",
       "aGVsbG8= hello NBSWY3DP hello"},
      {"digests", R"({{ sha1sum "abc" }} {{ sha256sum "" }} {{ adler32sum "abc" }})",
       "a9993e364706816aba3e25717850c26c9cd0d89d "
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 38600999"},
      {"paths",
       R"({{ base "a/b/c.yaml" }} {{ dir "a/b/c.yaml" }} {{ ext "a/b/c.yaml" }} {{ clean "a//b/../c/." }} {{ clean "" }} {{ dir "x" }})",
       "c.yaml a/b .yaml a/c . ."},
      {"semver",
       R"({{ (semver "v1.2.3-rc.1").Minor }} {{ semver "1.2" }} {{ semverCompare "^1.2.0" "1.4.0" }} {{ semverCompare ">=2" "1.9.9" }})",
       "2 1.2.0 true false"},
      {"types",
       R"({{ typeOf 1 }} {{ typeOf "a" }} {{ kindOf (list) }} {{ kindOf (dict) }} {{ kindIs "int" 3 }} {{ typeOf nil }})",
       "int string slice map true <nil>"},
      {"repeat is bounded", R"({{ repeat 100000000 "abcdefgh" }})",
       "template: t:1:3: executing \"t\" at <repeat 100000000 \"ab...>: error calling repeat: "
       "result too large"},
  };
  for (const Case& c : cases) {
    // The fixed name "t" shows up in the expected error texts, so changing it means changing those
    // rows. Functions() is passed for each row and merged over the built-ins.
    auto t = Template::Parse("t", c.tmpl, Functions());
    // A parse error ends the whole test here, because the template is dereferenced on the next
    // line. Expected errors in the table must therefore arise during execution; even the bad
    // regular expression is only detected when the function is called.
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().text();
    // The data is nil, so a row has to produce its values from constants, variables and function
    // calls.
    auto out = t->Execute(Value::Nil());
    // Folds success and failure into one string. The comparison doesn't look at which of the two
    // happened; only the "template:" prefix and the rest of the text tell an expected error from
    // output.
    std::string got = out.ok() ? *out : out.error().text();
    // A mismatch doesn't stop the loop, so one run can report several failing rows.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::tmpl
