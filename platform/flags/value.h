// The value behind one flag: how it parses a command-line text, how it prints
// (for usage defaults), and the type name shown in usage.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::flags {

class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` into the target. The error is the cause only; the flag set
  // adds `invalid argument "..." for "--name" flag: `.
  virtual core::Error Set(std::string_view text) = 0;
  // The current value in its command-line form.
  virtual std::string String() const = 0;
  // pflag's type name: "string", "bool", "int", "int64", "uint8", "uint16", "float32",
  // "duration", "stringSlice", "stringToString", "mapStringBool".
  virtual std::string_view Type() const = 0;
  // Booleans take no argument: `--name` alone means true.
  virtual bool IsBoolFlag() const { return false; }
  // True when `default_text` is this type's zero value, which usage omits.
  virtual bool IsZeroDefault(std::string_view default_text) const = 0;
};

}  // namespace platform::flags
