// Getting a document's data key from its key groups and decrypting its tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sops/age.h"
#include "platform/sops/metadata.h"
#include "platform/sops/tree.h"

namespace platform::sops {

// Opens one master key: the data key (or the key group's part of it).
using KeyOpener = std::function<core::Result<std::string>(const MasterKey&)>;

// The report meant for a person, carried by data-key failures.
struct UserError : core::ErrorDetail {
  std::string text;
};

// Tries each group's keys (age first, then PGP, then the rest in load
// order) until one opens; several groups are Shamir-combined.
core::Result<std::string> GetDataKey(const Metadata& metadata, const KeyOpener& open);

// A KeyOpener for age keys with these identities; other kinds are refused.
KeyOpener AgeKeyOpener(std::vector<AgeIdentity> identities);

// Decrypts every encrypted value of the tree in place and returns the MAC
// computed over the plain values (upper-case hex SHA-512).
core::Result<std::string> DecryptTree(Tree& tree, const Metadata& metadata,
                                      std::string_view data_key);

// The MAC of a plain tree, as DecryptTree computes it.
core::Result<std::string> ComputeMac(Tree& tree, const Metadata& metadata);

}  // namespace platform::sops
