/*
 * Recovers the data key from the metadata's key groups, then uses it to turn encrypted leaves into
 * plain values. Each group contributes at most one part, from the first of its keys that opens;
 * with several groups the parts are combined by Shamir's scheme. Decrypting and hashing share one
 * walk, each hashed leaf going in after it has become plain. The MAC is returned for the caller to
 * compare, and ComputeMac repeats the same hashing over a tree that is already plain.
 */
#include "platform/sops/decrypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/sops/shamir.h"
#include "platform/sops/value.h"
#include "platform/sops/walk.h"

namespace platform::sops {
namespace {

using core::Error;

// Kinds other than age and pgp share rank 2, so the stable sort in GetDataKey keeps their order.
int KindRank(const MasterKey& k) { return k.kind == "age" ? 0 : k.kind == "pgp" ? 1 : 2; }

// Greedy word wrap; continuation lines carry `prefix`.
std::string Wrap(std::string_view text, size_t width, std::string_view first,
                 std::string_view prefix) {
  std::string out(first), line;
  auto flush = [&](bool more) {
    out += line;
    line.clear();
    if (more) out += "\n" + std::string(prefix);
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t sp = text.find_first_of(" \n", pos);
    if (sp == std::string_view::npos) sp = text.size();
    std::string_view word = text.substr(pos, sp - pos);
    // The 1 is the joining space: at width 10, "hello big" is 9 long and "world" would make it 15,
    // so a new line starts. A word longer than the width is not split.
    if (!line.empty() && line.size() + 1 + word.size() > width) flush(true);
    if (!line.empty()) line += ' ';
    line += word;
    // A newline in the text forces a break even when the line has room, so blank lines survive.
    if (sp < text.size() && text[sp] == '\n') flush(true);
    pos = sp + 1;
  }
  flush(false);
  return out;
}

struct KeyFailure {
  std::string key;
  std::string error;
};

std::string UserReport(const std::vector<std::vector<KeyFailure>>& failures,
                       const std::vector<bool>& ok, int threshold, int got, bool several) {
  std::string out = "Failed to get the data key required to decrypt the SOPS file.\n\n";
  for (size_t g = 0; g < failures.size(); ++g) {
    out += "Group " + std::to_string(g) + ": " + (ok[g] ? "SUCCESS" : "FAILED") + "\n";
    // A group marked SUCCESS can still list keys here: those that failed before one opened.
    for (const KeyFailure& f : failures[g]) {
      out += "  " + f.key + ": FAILED\n";
      out += Wrap(f.error, 60, "    - | ", "      | ") + "\n";
    }
  }
  std::string trailer =
      several
          ? "Recovery failed because the file was encrypted with a Shamir threshold of " +
                std::to_string(threshold) + ", but only " + std::to_string(got) +
                " part(s) were successfully recovered, one for each successful key group. In order "
                "for SOPS to recover the file, at least " +
                std::to_string(threshold) + " groups have to be successful."
          : "Recovery failed because no master key was able to decrypt the file. In order for SOPS "
            "to "
            "recover the file, at least one key has to be successful, but none were.";
  return out + "\n" + Wrap(trailer, 75, "", "");
}

// Running SHA-512 over the leaves in the order they are given, so two results match only if the
// tree is walked in the same order. Comments are left out and, with `only_encrypted`, so are
// leaves stored in the clear.
class Mac {
 public:
  explicit Mac(bool only_encrypted)
      : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free), only_encrypted_(only_encrypted) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr);
    if (only_encrypted) {
      // Seeded so that a document with no encrypted value still has a MAC.
      unsigned char seed[32];
      EVP_Digest("sops", 4, seed, nullptr, EVP_sha256(), nullptr);
      Add(std::string_view(reinterpret_cast<char*>(seed), sizeof(seed)));
    }
  }
  Error Leaf(const Value& v, bool encrypted) {
    if (std::holds_alternative<Comment>(v.v) || (only_encrypted_ && !encrypted)) return {};
    auto bytes = LeafBytes(v);
    if (!bytes.ok()) return bytes.error();
    Add(*bytes);
    return {};
  }
  // Ends the digest, so call it once, after the last leaf.
  std::string Hex() {
    unsigned char md[64];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool only_encrypted_;
};

const char* TypeName(const Value& v) {
  if (std::holds_alternative<int64_t>(v.v)) return "int";
  if (std::holds_alternative<double>(v.v)) return "float64";
  if (std::holds_alternative<bool>(v.v)) return "bool";
  return "string";
}

}  // namespace

core::Result<std::string> GetDataKey(const Metadata& metadata, const KeyOpener& open) {
  const bool several = metadata.key_groups.size() > 1;
  // With several groups and no positive threshold, every group must succeed. Having no groups at
  // all still asks for one part, so the call fails before `parts[0]` is read.
  int required =
      several ? (metadata.shamir_threshold > 0 ? metadata.shamir_threshold
                                               : static_cast<int>(metadata.key_groups.size()))
              : 1;
  std::vector<std::string> parts;
  std::vector<std::vector<KeyFailure>> failures(metadata.key_groups.size());
  std::vector<bool> ok(metadata.key_groups.size(), false);
  for (size_t g = 0; g < metadata.key_groups.size(); ++g) {
    KeyGroup keys = metadata.key_groups[g];
    std::stable_sort(keys.begin(), keys.end(), [](const MasterKey& a, const MasterKey& b) {
      return KindRank(a) < KindRank(b);
    });
    for (const MasterKey& key : keys) {
      auto part = open(key);
      if (part.ok()) {
        parts.push_back(std::move(part).value());
        ok[g] = true;
        // One part per group is enough; another from the same group would be counted towards the
        // threshold as well.
        break;
      }
      failures[g].push_back(KeyFailure{key.Name(), part.error().text()});
    }
  }
  int got = static_cast<int>(parts.size());
  if (got < required) {
    auto detail = std::make_shared<UserError>();
    detail->text = UserReport(failures, ok, required, got, several);
    return Error::WithDetail(
        fmt::format("Error getting data key: {} successful groups required, got {}", required, got),
        core::ErrorKind::kUnknown, detail);
  }
  if (!several) return parts[0];
  // All parts found are passed on, possibly more than the threshold: three groups with a threshold
  // of 2 can give two or three.
  auto key = ShamirCombine(parts);
  if (!key.ok()) return Error::Wrap(key.error(), "could not get data key from shamir parts");
  return key;
}

KeyOpener AgeKeyOpener(std::vector<AgeIdentity> identities) {
  // The closure owns the identities, so the opener can outlive the caller's list.
  return [ids = std::move(identities)](const MasterKey& key) -> core::Result<std::string> {
    // GetDataKey records this error against the key and goes on to the group's next one.
    if (key.kind != "age") return Error::Format("no key service available for {} keys", key.kind);
    auto plain = AgeDecrypt(key.enc, ids);
    if (!plain.ok()) return Error::Wrap(plain.error(), "failed to decrypt sops data key with age");
    return plain;
  };
}

core::Result<std::string> DecryptTree(Tree& tree, const Metadata& metadata,
                                      std::string_view data_key) {
  Mac mac(metadata.mac_only_encrypted);
  Error err = WalkLeaves(
      tree, metadata, [&](Value& leaf, const std::vector<std::string>& path, bool encrypted) {
        if (encrypted) {
          if (auto* c = std::get_if<Comment>(&leaf.v)) {
            // A comment that does not open stays as it was.
            auto plain = DecryptValue(c->text, data_key, AdditionalData(path));
            if (plain.ok() && std::holds_alternative<Comment>(plain->v))
              leaf = std::move(plain).value();
            // Mac skips comments, so returning early does not change the result.
            return Error();
          }
          const auto* text = std::get_if<std::string>(&leaf.v);
          // A leaf marked as encrypted must be text; a number or flag here cannot be ciphertext.
          if (text == nullptr) {
            return Error::Format(
                "Could not decrypt value: expected an encrypted string, found a value of type {}",
                TypeName(leaf));
          }
          auto plain = DecryptValue(*text, data_key, AdditionalData(path));
          if (!plain.ok()) return Error::Wrap(plain.error(), "Could not decrypt value");
          // Replaced before hashing, because the MAC covers the plain value. If a later leaf
          // fails, those already done stay plain.
          leaf = std::move(plain).value();
        }
        return mac.Leaf(leaf, encrypted);
      });
  if (err) return Error::Wrap(err, "Error walking tree");
  return mac.Hex();
}

core::Result<std::string> ComputeMac(Tree& tree, const Metadata& metadata) {
  Mac mac(metadata.mac_only_encrypted);
  Error err =
      WalkLeaves(tree, metadata, [&](Value& leaf, const std::vector<std::string>&, bool encrypted) {
        // The `encrypted` flag still counts although the values are plain: with mac_only_encrypted
        // it decides which leaves are hashed.
        return mac.Leaf(leaf, encrypted);
      });
  if (err) return err;
  return mac.Hex();
}

}  // namespace platform::sops
