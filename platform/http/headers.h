// HTTP header fields: a list of name/value pairs looked up without regard to
// case, plus the checks every header must pass before it is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends a value; earlier values of the same name stay.
  void Add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value of the name, or "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// RFC 7230 token characters only.
bool ValidHeaderName(std::string_view name);
// No CR, LF or other control characters except horizontal tab.
bool ValidHeaderValue(std::string_view value);
// RFC 7230 token: what a method or header name may contain.
bool IsToken(std::string_view s);

}  // namespace platform::http
