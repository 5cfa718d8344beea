/*
 * Splits raw commit and tag objects into header fields, message and signature. The two parsers cut
 * at the first blank line, scan the headers line by line and hand author, committer and tagger
 * lines to ParseSignatureLine. Commits and tags differ in where the signature sits: a header for
 * the former, the tail of the message for the latter. In both cases encoded ends up as the object
 * without its signature.
 */
#include "platform/git/objects.h"

#include <charconv>

namespace platform::git {

namespace {

constexpr std::string_view kSignatureBegin = "-----BEGIN PGP SIGNATURE-----";

}  // namespace

Signature ParseSignatureLine(std::string_view line) {
  Signature s;
  size_t lt = line.find('<');
  // Searching from "<" onwards keeps a ">" inside the name from being taken as the end of the
  // email.
  size_t gt = line.find('>', lt == std::string_view::npos ? 0 : lt);
  if (lt == std::string_view::npos || gt == std::string_view::npos) {
    s.name = std::string(line);
    return s;
  }
  std::string_view name = line.substr(0, lt);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  s.name = std::string(name);
  s.email = std::string(line.substr(lt + 1, gt - lt - 1));
  std::string_view rest = line.substr(gt + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  long long seconds = 0;
  // Parsing stops at the space before the zone, so "1700000000 +0100" gives 1700000000 and the
  // offset is not kept. Missing or unreadable digits leave 0, the epoch.
  std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
  s.when = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  return s;
}

std::pair<std::string, std::string> SplitCommitSignature(std::string_view raw) {
  std::string without;
  std::string signature;
  bool in_headers = true;
  bool in_sig = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    // Lines keep their newline, so what is copied to without is byte for byte the original, as
    // checking a signature over it requires.
    size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, end - pos);
    pos = end;
    if (!in_headers) {
      without.append(line);
      continue;
    }
    if (line == "\n") in_headers = false;
    // Continuation lines carry one leading space that is not part of the armour. The blank line
    // ending the headers has no such space, so it falls through and is kept.
    if (in_sig && !line.empty() && line.front() == ' ') {
      signature.append(line.substr(1));
      continue;
    }
    in_sig = false;
    if (line.starts_with("gpgsig ")) {
      in_sig = true;
      signature.append(line.substr(7));
      continue;
    }
    without.append(line);
  }
  return {without, signature};
}

Result<Commit> ParseCommitObject(std::string_view raw) {
  auto [encoded, signature] = SplitCommitSignature(raw);
  Commit c;
  c.encoded = encoded;
  c.signature = signature;
  size_t body = encoded.find("\n\n");
  // A view into the local encoded, which has to stay unchanged while the loop runs.
  std::string_view headers(encoded.data(), body == std::string::npos ? encoded.size() : body);
  if (body != std::string::npos) c.message = encoded.substr(body + 2);
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t nl = headers.find('\n', pos);
    std::string_view line = headers.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? headers.size() : nl + 1;
    if (line.starts_with("author ")) c.author = ParseSignatureLine(line.substr(7));
    if (line.starts_with("committer ")) c.committer = ParseSignatureLine(line.substr(10));
  }
  return c;
}

Result<Tag> ParseTagObject(std::string_view raw) {
  Tag t;
  size_t body = raw.find("\n\n");
  std::string_view headers = raw.substr(0, body == std::string_view::npos ? raw.size() : body);
  std::string message = body == std::string_view::npos ? "" : std::string(raw.substr(body + 2));
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t nl = headers.find('\n', pos);
    std::string_view line = headers.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? headers.size() : nl + 1;
    if (line.starts_with("tag ")) t.name = std::string(line.substr(4));
    if (line.starts_with("tagger ")) t.author = ParseSignatureLine(line.substr(7));
  }
  t.encoded = std::string(raw);
  if (size_t sig = message.find(kSignatureBegin); sig != std::string::npos) {
    t.signature = message.substr(sig);
    // The message is the tail of raw, so cutting the signature's length off the end stops right
    // before the marker: 500 bytes with a 200-byte signature leave the first 300.
    t.encoded = std::string(raw.substr(0, raw.size() - t.signature.size()));
    message.resize(sig);
  }
  t.message = message;
  return t;
}

}  // namespace platform::git
