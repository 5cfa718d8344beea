// Choosing the SOPS format of a file or value: by the file name, or by the
// marker that an encrypted document of the format carries.
#pragma once

#include <optional>
#include <string_view>

#include "platform/sops/store.h"

namespace velmont::internal::decryptor {

using platform::sops::Format;

// The text that shows a document of the format to be encrypted. Binary and
// JSON share one: an encrypted binary file is stored as JSON.
std::string_view FormatMarker(Format format);

// JSON for ".dockerconfigjson"; otherwise by suffix (case-sensitive):
// ".yaml"/".yml", ".json", ".env", ".ini", and binary for anything else.
Format FormatForPath(std::string_view path);

// The first format, in code order, whose marker occurs in the data; none
// when no marker occurs.
std::optional<Format> DetectFormatFromMarkerBytes(std::string_view data);

}  // namespace velmont::internal::decryptor
