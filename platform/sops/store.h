// The document formats and their stores: reading a document into a tree,
// finding its metadata, writing a tree back out, and the whole decryption of
// one document from one format into another.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sops/decrypt.h"
#include "platform/sops/metadata.h"
#include "platform/sops/tree.h"

namespace platform::sops {

// Numbered as SOPS numbers them.
enum class Format { kBinary = 0, kDotenv = 1, kIni = 2, kJson = 3, kYaml = 4 };

// "binary", "dotenv", "INI", "JSON", "YAML".
std::string_view FormatName(Format format);

// A plain document as a tree.
core::Result<Tree> LoadPlain(Format format, std::string_view data);

struct EncryptedDocument {
  Tree tree;  // without the metadata
  Metadata metadata;
};
core::Result<EncryptedDocument> LoadEncrypted(Format format, std::string_view data);

// A tree as a document of the format.
core::Result<std::string> EmitPlain(Format format, const Tree& tree);
// A tree with its metadata, as writers store an encrypted document.
core::Result<std::string> EmitEncrypted(Format format, const Tree& tree, const Metadata& metadata);

// Decrypts one document and writes it in the output format. The MAC is not
// compared: callers decrypt documents that other tools have rewritten.
// Errors name the failing step; a data-key failure carries the report meant
// for a person, and values quoted by a format mismatch are redacted.
core::Result<std::string> DecryptDocument(std::string_view data, Format input, Format output,
                                          const KeyOpener& open);

// Per store.
core::Result<Tree> LoadJson(std::string_view data);
core::Result<std::string> EmitJson(const Tree& tree);
core::Result<Tree> LoadYaml(std::string_view data);
core::Result<std::string> EmitYaml(const Tree& tree);

}  // namespace platform::sops
