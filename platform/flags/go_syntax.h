// Go's text forms for flag values: strconv number parsing (base prefixes,
// underscores, range errors worded like strconv), float32 shortest formatting
// ('g', -1) and the one-record CSV reading and writing that slice and map
// flags use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::flags {

// strconv.ParseInt(s, 0, bits): sign, 0x/0o/0b/0 prefixes, '_' separators.
core::Result<int64_t> ParseGoInt(std::string_view s, int bits);
// strconv.ParseUint(s, 0, bits): no sign.
core::Result<uint64_t> ParseGoUint(std::string_view s, int bits);
// strconv.ParseFloat(s, 32).
core::Result<float> ParseGoFloat32(std::string_view s);
// strconv.FormatFloat(f, 'g', -1, 32): "0.5", "50", "1e+06", "+Inf", "NaN".
std::string FormatGoFloat32(float f);

// The first record of `s` as encoding/csv reads it with a ',' separator.
core::Result<std::vector<std::string>> ReadCSVRecord(std::string_view s);
// One record as encoding/csv writes it, without the line end.
std::string WriteCSVRecord(const std::vector<std::string>& fields);

}  // namespace platform::flags
