/*
 * Routes documents to the loader and emitter of their format and chains the steps of a decryption.
 * LoadEncrypted parses the text, takes the metadata out of the tree and parses that too; Decrypt
 * then uses the metadata to get the data key, decrypts the tree in place and emits it in the
 * output format. EmitEncrypted goes the other way and puts the metadata back before emitting. A
 * failing step ends the chain with its error.
 */
#include "platform/sops/store.h"

#include <exception>
#include <optional>

#include "platform/sops/dotenv.h"
#include "platform/sops/ini.h"

namespace platform::sops {
namespace {

using core::Error;

// Takes the top-level "sops" mapping out of every branch; the first
// branch's is the metadata.
core::Result<Branch> TakeMetadata(Tree& tree) {
  // Stays unset until the first branch yields a mapping, which tells a missing entry from an empty
  // one.
  std::optional<Branch> found;
  for (size_t b = 0; b < tree.size(); ++b) {
    Branch& branch = tree[b];
    for (auto it = branch.begin(); it != branch.end();) {
      if (it->key != "sops" || it->IsComment()) {
        ++it;
        continue;
      }
      // Later branches lose their sops entry as well, but its content is neither checked nor used;
      // a second entry or one that is not a mapping is an error in the first branch only.
      if (b == 0) {
        if (found) return Error::New("Found duplicate sops entry");
        auto* m = std::get_if<Branch>(&it->value.v);
        if (m == nullptr) return Error::New("Found sops entry that is not a mapping");
        found = std::move(*m);
      }
      // erase returns the position of the following item, so the loop must not advance here as
      // well.
      it = branch.erase(it);
    }
  }
  if (!found) return Error::New("sops metadata not found");
  return std::move(*found);
}

// Reverses what LoadPlain does for binary: the content is the text under "data" in the single
// branch. Other keys are ignored, and the first "data" item that is not a comment decides the
// result.
core::Result<std::string> EmitBinary(const Tree& tree) {
  if (tree.size() != 1)
    return Error::New("error emitting binary store: there must be exactly one tree branch");
  for (const Item& item : tree[0]) {
    if (item.key != "data" || item.IsComment()) continue;
    if (auto* s = std::get_if<std::string>(&item.value.v)) return *s;
    return Error::New(
        "error emitting binary store: 'data' key in tree does not have a string value");
  }
  return Error::New("error emitting binary store: no binary data found in tree");
}

// A data-key failure shows the report meant for a person in place of its
// own text.
Error UserFacing(const Error& err) {
  if (const auto* user = err.Find<UserError>()) return Error::New(user->text);
  return err;
}

// A value quoted by a format mismatch may be secret: keep the text around it.
Error Redacted(const Error& err) {
  // Both markers must stay in step with the message DecryptValue formats in value.cc; with other
  // wording there, the search finds nothing and the error passes through unchanged.
  static constexpr std::string_view kBefore = "Input string ";
  static constexpr std::string_view kAfter = " does not match sops' data format";
  const std::string& text = err.text();
  size_t start = text.find(kBefore);
  if (start == std::string::npos) return err;
  size_t end = text.find(kAfter, start + kBefore.size());
  if (end == std::string::npos) return err;
  // Rebuilds the message from the fixed markers: in "cfg: Input string abc does not match sops'
  // data format" the prefix "cfg: " survives and "abc" is replaced. Whatever follows kAfter is
  // dropped.
  return Error::New(text.substr(0, start) + std::string(kBefore) + "<redacted>" +
                    std::string(kAfter));
}

// Errors are wrapped with the name of their step, after UserFacing or Redacted has replaced text
// that should not be shown as it stands.
core::Result<std::string> Decrypt(std::string_view data, Format input, Format output,
                                  const KeyOpener& open) {
  auto doc = LoadEncrypted(input, data);
  if (!doc.ok())
    return Error::Wrapf(doc.error(), "failed to load encrypted {} data", FormatName(input));
  auto key = GetDataKey(doc->metadata, open);
  if (!key.ok()) return Error::Wrap(UserFacing(key.error()), "cannot get sops data key");
  auto mac = DecryptTree(doc->tree, doc->metadata, *key);
  if (!mac.ok()) return Error::Wrap(Redacted(mac.error()), "error decrypting sops tree");
  auto out = EmitPlain(output, doc->tree);
  if (!out.ok()) {
    return Error::Wrapf(out.error(), "failed to emit encrypted {} file as decrypted {}",
                        FormatName(input), FormatName(output));
  }
  return out;
}

}  // namespace

// The default covers kBinary and also a number cast to Format that matches no enumerator;
// LoadPlain and EmitPlain fall back to binary in the same way.
std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kDotenv:
      return "dotenv";
    case Format::kIni:
      return "INI";
    case Format::kJson:
      return "JSON";
    case Format::kYaml:
      return "YAML";
    default:
      return "binary";
  }
}

core::Result<Tree> LoadPlain(Format format, std::string_view data) {
  switch (format) {
    case Format::kYaml:
      return LoadYaml(data);
    case Format::kJson:
      return LoadJson(data);
    case Format::kDotenv:
      return LoadDotenv(data);
    case Format::kIni:
      return LoadIni(data);
    default:
      // Binary content is not parsed: "abc" becomes one branch with the single item data = "abc",
      // the shape EmitBinary expects.
      return Tree{Branch{Item{"data", Value{std::string(data)}}}};
  }
}

core::Result<EncryptedDocument> LoadEncrypted(Format format, std::string_view data) {
  // An encrypted binary file is stored as JSON.
  if (format == Format::kBinary) format = Format::kJson;
  auto tree = LoadPlain(format, data);
  if (!tree.ok()) return tree.error();
  // Dotenv and INI have their own extraction, the other formats share TakeMetadata. It must run
  // before the tree is moved into the result, which is to hold the document without its metadata.
  core::Result<Branch> sops = format == Format::kDotenv ? TakeDotenvMetadata(*tree)
                              : format == Format::kIni  ? TakeIniMetadata(*tree)
                                                        : TakeMetadata(*tree);
  if (!sops.ok()) return sops.error();
  auto metadata = ParseMetadata(*sops);
  if (!metadata.ok()) return metadata.error();
  return EncryptedDocument{std::move(tree).value(), std::move(metadata).value()};
}

core::Result<std::string> EmitPlain(Format format, const Tree& tree) {
  switch (format) {
    case Format::kYaml:
      return EmitYaml(tree);
    case Format::kJson:
      return EmitJson(tree);
    case Format::kDotenv:
      return EmitDotenv(tree);
    case Format::kIni:
      return EmitIni(tree);
    default:
      return EmitBinary(tree);
  }
}

core::Result<std::string> EmitEncrypted(Format format, const Tree& tree, const Metadata& metadata) {
  // The metadata is added to a copy, since the caller's tree must stay as it is.
  Tree out = tree;
  // A tree without branches has nowhere to put the metadata, and out[0] below needs an element.
  if (out.empty()) out.emplace_back();
  // The switch to JSON makes EmitPlain write both "data" and "sops"; EmitBinary would write the
  // data text alone.
  if (format == Format::kBinary) format = Format::kJson;
  if (format == Format::kDotenv) {
    AddDotenvMetadata(out, MetadataBranch(metadata));
  } else if (format == Format::kIni) {
    AddIniMetadata(out, MetadataBranch(metadata));
  } else {
    // The entry goes into the first branch because that is where TakeMetadata reads it from.
    out[0].push_back(Item{"sops", Value{MetadataBranch(metadata)}});
  }
  return EmitPlain(format, out);
}

core::Result<std::string> DecryptDocument(std::string_view data, Format input, Format output,
                                          const KeyOpener& open) {
  // Nothing below should throw; a fault that does anyway (an allocation
  // failure, a key service's bug) fails this document, not the process.
  try {
    return Decrypt(data, input, output, open);
  } catch (const std::exception& e) {
    return Error::Format("failed to emit encrypted {} file as decrypted {}: {}", FormatName(input),
                         FormatName(output), e.what());
  }
}

}  // namespace platform::sops
