// Renders a commit message template over 1,000 image changes in 1,000 files
// and objects, parse included, as the automation does once per commit.
// Prints the median of 21 runs; the goal is under 10 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/template/functions.h"
#include "platform/template/template.h"

namespace {

using platform::tmpl::Record;
using platform::tmpl::Value;

// White space here is part of the message. The dashes inside the braces trim the line breaks next
// to them, which keeps the range lines from leaving blank lines. The longest setter in the data,
// image-setup:policy-999, has 22 characters, so trunc runs but cuts nothing.
constexpr const char* kTemplate = R"(Automated image update

Automation name: {{ .AutomationObject }}

Files:
{{ range $filename, $_ := .Changed.FileChanges -}}
- {{ $filename }}
{{ end -}}

Objects:
{{ range $resource, $changes := .Changed.Objects -}}
- {{ $resource.Kind | lower }} {{ $resource.Name }}
  Changes:
{{- range $_, $change := $changes }}
    - {{ $change.OldValue }} -> {{ $change.NewValue }} ({{ $change.Setter | trunc 40 }})
{{ end -}}
{{ end -}}
{{ with .Values.ticket }}Ticket: {{ . }}{{ end }}
)";

// Serves as a map key, and only the name differs between objects, so distinct numbers give
// distinct keys. Padding to four digits (7 becomes app-0007) keeps the names equally long and in
// numeric order up to 9999.
Value Identifier(int i) {
  return Value::FromRecord(Record{"update.ObjectIdentifier",
                                  {{"APIVersion", Value::String("apps/v1")},
                                   {"Kind", Value::String("Deployment")},
                                   {"Name", Value::String(fmt::format("app-{:04}", i))},
                                   {"Namespace", Value::String("prod")}},
                                  {},
                                  std::nullopt});
}

// Change 7 goes from registry.example/app-7:1.0.7 to registry.example/app-7:1.1.7, so the texts
// differ from one change to the next.
Value Change(int i) {
  return Value::FromRecord(
      Record{"update.Change",
             {{"OldValue", Value::String(fmt::format("registry.example/app-{}:1.0.{}", i, i))},
              {"NewValue", Value::String(fmt::format("registry.example/app-{}:1.1.{}", i, i))},
              {"Setter", Value::String(fmt::format("image-setup:policy-{}", i))}},
             {},
             std::nullopt});
}

// Gives each of the n files one object with one change, and enters the same change list under the
// file and under the object. The template prints only names for files, so 1,000 entries render
// 1,000 file lines, 1,000 object lines and 1,000 change lines.
Value Data(int n) {
  Value::Map files, objects;
  for (int i = 0; i < n; ++i) {
    Value changes = Value::FromList({Change(i)});
    Value::Map per_file;
    per_file.emplace(Identifier(i), changes);
    files.emplace(Value::String(fmt::format("apps/app-{:04}/deployment.yaml", i)),
                  Value::FromMap(std::move(per_file)));
    objects.emplace(Identifier(i), changes);
  }
  Value objects_value = Value::FromMap(std::move(objects));
  Record changed{
      "update.Result", {{"FileChanges", Value::FromMap(std::move(files))}}, {}, std::nullopt};
  // Objects is supplied as a method and not as a field, although the template names both the same
  // way. The closure captures by value because it is called after this function has returned and
  // its locals are gone.
  changed.methods["Objects"] = [objects_value] { return objects_value; };
  // The template prints AutomationObject as a whole, so its record carries the text
  // image-setup/auto where the other records hold nullopt.
  return Value::FromRecord(Record{
      "update.TemplateData",
      {{"AutomationObject", Value::FromRecord(Record{"types.NamespacedName",
                                                     {{"Namespace", Value::String("image-setup")},
                                                      {"Name", Value::String("auto")}},
                                                     {},
                                                     "image-setup/auto"})},
       {"Changed", Value::FromRecord(std::move(changed))},
       {"Values", Value::FromStringMap({{"ticket", "OPS-1"}})}},
      {},
      std::nullopt});
}

}  // namespace

int main() {
  // Built once, outside the clock: the timing covers parsing and rendering, not making the input.
  Value data = Data(1000);
  std::vector<double> ms;
  size_t bytes = 0;
  for (int run = 0; run < 21; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto t =
        platform::tmpl::Template::Parse("commit message", kTemplate, platform::tmpl::Functions());
    if (!t.ok()) {
      std::fprintf(stderr, "%s\n", t.error().text().c_str());
      return 1;
    }
    auto out = t->Execute(data);
    if (!out.ok()) {
      std::fprintf(stderr, "%s\n", out.error().text().c_str());
      return 1;
    }
    bytes = out->size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  // With 21 runs, index 10 is the exact middle, with ten times on either side. Sorting also puts
  // the minimum and maximum at the ends for the line below.
  std::sort(ms.begin(), ms.end());
  std::printf("render 1,000 changes: median %.2f ms (min %.2f, max %.2f), %zu bytes of message\n",
              ms[ms.size() / 2], ms.front(), ms.back(), bytes);
  return 0;
}
