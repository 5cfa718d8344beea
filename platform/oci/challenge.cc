/*
 * Parses the two headers with one shared scanner. The helpers move a cursor `i` through the header
 * by reference, so each step resumes where the last one stopped. ReadParams takes its separator
 * and stop character from the caller, because challenges split parameters on commas while links
 * split them on semicolons and use the comma to end a link.
 */
#include "platform/oci/challenge.h"

#include <cctype>

namespace platform::oci {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Reads `name=value` or `name="quoted \" value"` pairs separated by `sep`
// until `stop` (or the end) is reached.
std::map<std::string, std::string> ReadParams(std::string_view s, size_t& i, char sep, char stop) {
  std::map<std::string, std::string> params;
  while (i < s.size() && s[i] != stop) {
    SkipSpace(s, i);
    size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != sep && s[i] != stop) ++i;
    std::string name = Lower(s.substr(start, i - start));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      SkipSpace(s, i);
      if (i < s.size() && s[i] == '"') {
        // Separators and stop characters inside quotes are plain text here, so scope="a,b" stays
        // one value. A backslash is dropped and the character after it is kept.
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value += s[i];
        }
        if (i < s.size()) ++i;  // closing quote
      } else {
        size_t v = i;
        while (i < s.size() && s[i] != sep && s[i] != stop) ++i;
        value = std::string(s.substr(v, i - v));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      }
    }
    // A repeated name keeps its last value, and a name without "=" is stored with an empty one.
    if (!name.empty()) params[name] = value;
    SkipSpace(s, i);
    if (i < s.size() && s[i] == sep) ++i;
  }
  return params;
}

}  // namespace

Challenge ParseChallenge(std::string_view header) {
  Challenge c;
  size_t i = 0;
  SkipSpace(header, i);
  size_t start = i;
  while (i < header.size() && header[i] != ' ' && header[i] != '\t') ++i;
  c.scheme = Lower(header.substr(start, i - start));
  c.params = ReadParams(header, i, ',', '\0');
  return c;
}

std::string NextLink(std::string_view header) {
  size_t i = 0;
  while (i < header.size()) {
    SkipSpace(header, i);
    // Each link must open with "<"; anything else ends the search with no result.
    if (i >= header.size() || header[i] != '<') return "";
    size_t end = header.find('>', i);
    if (end == std::string_view::npos) return "";
    std::string target(header.substr(i + 1, end - i - 1));
    i = end + 1;
    SkipSpace(header, i);
    std::map<std::string, std::string> params;
    if (i < header.size() && header[i] == ';') {
      ++i;
      params = ReadParams(header, i, ';', ',');
    }
    if (i < header.size() && header[i] == ',') ++i;
    auto rel = params.find("rel");
    if (rel != params.end()) {
      // rel may list several relation types.
      std::string rels = Lower(rel->second);
      size_t p = 0;
      while (p < rels.size()) {
        size_t q = rels.find(' ', p);
        // With rel="prev next", p = 0 and q = 4 give "prev", then p = 5 and no further space give
        // "next", which matches.
        if (rels.substr(p, q == std::string::npos ? q : q - p) == "next") return target;
        if (q == std::string::npos) break;
        p = q + 1;
      }
    }
  }
  return "";
}

}  // namespace platform::oci
