// The "sops" metadata of a document: key groups, the data-key threshold, the
// rule that chose which values are encrypted, and the MAC.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/sops/tree.h"

namespace platform::sops {

// One wrapped copy of the data key (or of a key group's part of it).
struct MasterKey {
  std::string kind;  // "age", "pgp", "kms", "gcp_kms", "azure_kv", "hc_vault", "hckms"
  std::string enc;   // the wrapped key as stored
  // The key's other fields as text, in document order ("recipient", "arn", ...).
  std::vector<std::pair<std::string, std::string>> fields;

  std::string Field(std::string_view name) const;
  // How reports name the key: the recipient, fingerprint, ARN, URL...
  std::string Name() const;
};

using KeyGroup = std::vector<MasterKey>;

enum class CryptRule {
  kUnencryptedSuffix,
  kEncryptedSuffix,
  kUnencryptedRegex,
  kEncryptedRegex,
  kUnencryptedCommentRegex,
  kEncryptedCommentRegex,
};

struct Metadata {
  std::string last_modified;  // RFC 3339, as stored
  std::string mac;            // encrypted
  std::string version;
  int shamir_threshold = 0;
  CryptRule rule = CryptRule::kUnencryptedSuffix;
  std::string rule_value = "_unencrypted";
  bool mac_only_encrypted = false;
  std::vector<KeyGroup> key_groups;
};

// Reads the metadata from the "sops" branch. Values are weakly typed: text
// is accepted for numbers and booleans (dotenv and INI hold only text).
core::Result<Metadata> ParseMetadata(const Branch& sops);

// The "sops" branch for a writer.
Branch MetadataBranch(const Metadata& m);

}  // namespace platform::sops
