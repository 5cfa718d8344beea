/*
 * Turns each policy's latest image into named setters, finds the YAML scalars marked with those
 * names under a root, and rewrites just those scalars. ApplyPolicies checks the strategy and
 * resolves the root, then passes it to UpdateWithSetters as both input and output. There the
 * setter map is filled before the tree walk, the walk collects edited contents in memory, and
 * writing starts only after the walk has ended without error.
 */
#include "pkg/setters/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "pkg/setters/scan.h"
#include "pkg/setters/tree.h"
#include "pkg/workdir/workdir.h"
#include "platform/core/strings.h"
#include "platform/oci/reference.h"

namespace pkg::setters {
namespace {

using platform::core::Error;

// Name "repo/web", tag "1.2" and digest "sha256:ab" give "repo/web:1.2@sha256:ab"; with no digest
// the "@" is left out as well.
std::string FullReference(const PolicyImage& image) {
  std::string ref = image.name + ":" + image.tag;
  if (!image.digest.empty()) ref += "@" + image.digest;
  return ref;
}

// The bytes of `text` with each marked span replaced.
std::string Splice(const std::string& text,
                   std::vector<std::pair<const MarkedScalar*, std::string>> edits) {
  // The loop below copies forward only, so the spans must be in order of their start and must not
  // overlap; otherwise m->begin - at would no longer be the length of the gap between two edits.
  std::sort(edits.begin(), edits.end(),
            [](const auto& a, const auto& b) { return a.first->begin < b.first->begin; });
  std::string out;
  // First byte of `text` not yet copied or replaced. With spans 5..8 and 12..15 in 20 bytes, the
  // copied pieces are 0..5, 8..12 and 15..20.
  size_t at = 0;
  for (const auto& [m, replacement] : edits) {
    out.append(text, at, m->begin - at);
    out += replacement;
    out += m->suffix;
    at = m->end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

const Error& ErrNoUpdateStrategy() {
  // Built on the first call and then shared, so every caller gets a reference to the same error
  // object.
  static const Error e = Error::New("no update strategy", platform::core::ErrorKind::kTerminal);
  return e;
}

const Error& ErrUnsupportedUpdateStrategy() {
  static const Error e =
      Error::New("unsupported update strategy", platform::core::ErrorKind::kTerminal);
  return e;
}

platform::core::Result<Outcome> UpdateWithSetters(const platform::log::Logger& trace,
                                                  const std::string& input,
                                                  const std::string& output,
                                                  const std::vector<Policy>& policies) {
  Definitions defs;
  std::set<std::string, std::less<>> policy_setters;
  for (const Policy& p : policies) {
    if (!p.latest) continue;
    std::string full = FullReference(*p.latest);
    // Parsed only as a check: the setter keeps the text built above, not the parsed form.
    if (auto ref = platform::oci::ParseReference(full); !ref.ok()) {
      return Error::Wrapf(ref.error(), "encountered invalid image ref {}",
                          platform::core::Quote(full));
    }
    // Policy "web" in namespace "apps" defines "apps:web", "apps:web:tag", "apps:web:name" and
    // "apps:web:digest". The digest setter is defined even when the digest is empty, and a later
    // policy with the same key overwrites the earlier values.
    std::string base = p.ns + ":" + p.name;
    for (auto [name, value] : {std::pair{base, full}, std::pair{base + ":tag", p.latest->tag},
                               std::pair{base + ":name", p.latest->name},
                               std::pair{base + ":digest", p.latest->digest}}) {
      trace.Info("adding setter", {{"name", name}});
      defs[name] = value;
      // Kept apart from defs so that the walk records changes only for setter names defined by a
      // policy.
      policy_setters.insert(name);
    }
  }

  if (input.empty()) return Error::New("must supply path to scan for files");
  std::error_code ec;
  std::string root = std::filesystem::absolute(input, ec).string();
  if (ec) {
    return Error::Wrap(Error::New(ec.message()), "path field cannot be made absolute");
  }
  trace.Info("scanning files", {{"path", root}, {"token", std::string(kScreeningToken)}});

  Outcome outcome;
  // Everything is read and edited in memory first: a read or walk error
  // leaves every file as it was.
  std::map<std::string, std::string> to_write;
  Error walk = ScreenTree(
      root, kScreeningToken,
      [&](ScreenedFile file) -> Error {
        trace.Info("reading file", {{"path", file.relative}});
        auto docs = ScanDocuments(file.content, defs);
        if (!docs.ok()) {
          // Only an invalid document is the file's own problem: the file is listed and passed
          // over. Errors of other kinds go back to the walk and end the update.
          if (!docs.error().Is(platform::core::ErrorKind::kInvalid)) return docs.error();
          trace.Info("problem file", {{"path", file.relative}});
          outcome.problem_files.push_back(file.relative);
          return Error();
        }
        // The pointers refer to scalars inside `docs`, so Splice has to run before this callback
        // returns.
        std::vector<std::pair<const MarkedScalar*, std::string>> edits;
        for (const ScannedDocument& doc : *docs) {
          for (const MarkedScalar& m : doc.marked) {
            trace.Info("found schema extension", {{"path", m.path}});
            const std::string& next = m.setter.value;
            trace.Info("applying setter",
                       {{"setter", m.setter.name}, {"old", m.old_value}, {"new", next}});
            // A field that already holds the value adds no edit, so a file with nothing but
            // current values is not rewritten.
            if (next == m.old_value) continue;
            // A document without an identity still gets its field edited; only the change record
            // is left out, since it is filed under that identity.
            if (doc.identity && policy_setters.count(m.setter.name) > 0) {
              outcome.result.AddChange(file.relative, *doc.identity,
                                       Change{m.old_value, next, m.setter.name});
            }
            edits.emplace_back(&m, ScalarText(next, m.style, m.setter.string_typed));
          }
        }
        if (!edits.empty()) to_write[file.relative] = Splice(file.content, std::move(edits));
        return Error();
      },
      [&](const std::string& link) {
        trace.Info("skipping symbolic link", {{"path", link}});
      });
  if (walk) return walk;

  std::string out_root = std::filesystem::absolute(output, ec).string();
  for (const auto& [relative, content] : to_write) {
    if (Error e = WriteUnder(out_root, relative, content)) {
      return Error::Wrap(e, "writing YAML file");
    }
  }
  return outcome;
}

platform::core::Result<Outcome> ApplyPolicies(const platform::log::Logger& trace,
                                              const std::string& work_dir,
                                              const std::optional<UpdateStrategy>& update,
                                              const std::vector<Policy>& policies) {
  if (!update) return ErrNoUpdateStrategy();
  if (update->strategy != kStrategySetters) {
    // The text names the rejected strategy, as in "unsupported update strategy: Other", while the
    // wrapped error keeps err.Is(...) working.
    return Error::Wrapping(
        fmt::format("{}: {}", ErrUnsupportedUpdateStrategy().text(), update->strategy),
        ErrUnsupportedUpdateStrategy());
  }
  std::string root = work_dir;
  // An empty path means the whole working directory.
  if (!update->path.empty()) {
    auto joined = pkg::workdir::SecureJoin(work_dir, update->path);
    if (!joined.ok()) return Error::Wrap(joined.error(), "failed to secure join manifest path");
    root = *joined;
  }
  return UpdateWithSetters(trace, root, root, policies);
}

}  // namespace pkg::setters
