/*
 * Turns a file name or a document's content into a SOPS format; content detection searches for the
 * text that FormatMarker gives for each format.
 */
#include "velmont/internal/decryptor/formats.h"

namespace velmont::internal::decryptor {

std::string_view FormatMarker(Format format) {
  switch (format) {
    case Format::kDotenv:
      return "sops_mac=ENC[";
    case Format::kIni:
      return "[sops]";
    case Format::kYaml:
      return "mac: ENC[";
    default:
      return "\"mac\": \"ENC[";
  }
}

Format FormatForPath(std::string_view path) {
  // This suffix has no dot before "json", so the ".json" test below would miss it and the file
  // would count as binary.
  if (path.ends_with(".dockerconfigjson")) return Format::kJson;
  if (path.ends_with(".yaml") || path.ends_with(".yml")) return Format::kYaml;
  if (path.ends_with(".json")) return Format::kJson;
  if (path.ends_with(".env")) return Format::kDotenv;
  if (path.ends_with(".ini")) return Format::kIni;
  return Format::kBinary;
}

std::optional<Format> DetectFormatFromMarkerBytes(std::string_view data) {
  // Binary comes before JSON and has the same marker, so encrypted JSON content is reported as
  // kBinary, never as kJson.
  for (Format f : {Format::kBinary, Format::kDotenv, Format::kIni, Format::kJson, Format::kYaml}) {
    if (data.find(FormatMarker(f)) != std::string_view::npos) return f;
  }
  return std::nullopt;
}

}  // namespace velmont::internal::decryptor
