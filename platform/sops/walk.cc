/*
 * Walks a tree in document order and hands its leaves, null excepted, to a visitor with their path
 * and the verdict of the crypt rule. WalkValue picks the step for each kind of value, and
 * WalkItems is the loop shared by branches and lists, which recurses through WalkValue. Two stacks
 * travel along: path_ holds the keys leading to the current value, comments_ the comments that
 * apply to it. The visitor may change leaves in place, and its first error ends the walk.
 */
#include "platform/sops/walk.h"

#include <re2/re2.h>

#include <memory>

namespace platform::sops {
namespace {

using core::Error;

class Walker {
 public:
  Walker(const Metadata& m, const LeafVisitor& visit) : m_(m), visit_(visit) {
    // Suffix rules compare text directly and leave re_ null; for the other rules rule_value is a
    // pattern. Quiet keeps a bad pattern out of the log, as Start reports it.
    if (m.rule != CryptRule::kUnencryptedSuffix && m.rule != CryptRule::kEncryptedSuffix) {
      re_ = std::make_unique<RE2>(m.rule_value, RE2::Quiet);
    }
  }

  Error Start(Branch& b) {
    // Tested before the first leaf is visited, so a bad pattern leaves the tree untouched.
    if (re_ != nullptr && !re_->ok())
      return Error::Format("invalid crypt rule regular expression: {}", re_->error());
    return WalkBranch(b);
  }

 private:
  bool KeyMatches(const std::string& key) const {
    switch (m_.rule) {
      case CryptRule::kUnencryptedSuffix:
      case CryptRule::kEncryptedSuffix:
        return key.ends_with(m_.rule_value);
      case CryptRule::kUnencryptedRegex:
      case CryptRule::kEncryptedRegex:
        return RE2::PartialMatch(key, *re_);
      default:
        return false;
    }
  }

  // Without a match, an unencrypted rule means the value is encrypted and an encrypted rule means
  // it is plain.
  bool Encrypted() const {
    bool matched = false;
    if (m_.rule == CryptRule::kUnencryptedCommentRegex ||
        m_.rule == CryptRule::kEncryptedCommentRegex) {
      for (const std::string& c : comments_) matched |= RE2::PartialMatch(c, *re_);
      return m_.rule == CryptRule::kEncryptedCommentRegex ? matched : !matched;
    }
    // A match on any key of the path counts, not just the last: with the encrypted suffix
    // "_secret", the path db_secret, host is encrypted too.
    for (const std::string& p : path_) matched |= KeyMatches(p);
    bool encrypt_when_matched =
        m_.rule == CryptRule::kEncryptedSuffix || m_.rule == CryptRule::kEncryptedRegex;
    return encrypt_when_matched ? matched : !matched;
  }

  // A comment itself: the comment rules never encrypt the comment that
  // carries the marker.
  bool CommentEncrypted(const std::string& text) const {
    if (m_.rule == CryptRule::kEncryptedCommentRegex && RE2::PartialMatch(text, *re_)) return false;
    return Encrypted();
  }

  Error WalkValue(Value& v) {
    if (auto* b = std::get_if<Branch>(&v.v)) return WalkBranch(*b);
    if (auto* l = std::get_if<List>(&v.v)) return WalkList(*l);
    if (std::holds_alternative<std::nullptr_t>(v.v)) return {};
    if (auto* c = std::get_if<Comment>(&v.v)) return visit_(v, path_, CommentEncrypted(c->text));
    return visit_(v, path_, Encrypted());
  }

  // Comments seen since the last value in this branch or list count for the
  // next value, together with those of the enclosing levels.
  template <typename Items, typename ValueOf>
  Error WalkItems(Items& items, ValueOf value_of, bool keyed) {
    // Entries below depth belong to the enclosing levels; resizing back to it drops only those
    // added here.
    size_t depth = comments_.size();
    for (auto& item : items) {
      Value& v = value_of(item);
      if (auto* c = std::get_if<Comment>(&v.v)) {
        // The rules read the plain text of a comment, before encryption or
        // after decryption.
        std::string before = c->text;
        if (Error err = WalkValue(v)) return err;
        // The visitor must leave a comment as a Comment, or std::get throws.
        const std::string& after = std::get<Comment>(v.v).text;
        // When decrypting, before is the ENC text and after the plain one; when encrypting, before
        // is already plain. Keeping the plain one makes both directions reach the same verdict for
        // the next value.
        comments_.push_back(before.starts_with("ENC[AES256_GCM,") ? after : before);
        continue;
      }
      if (keyed) path_.push_back(item_key(item));
      Error err = WalkValue(v);
      if (keyed) path_.pop_back();
      if (err) return err;
      // A comment applies to one value: in "# x", a, b it counts for a but no longer for b.
      comments_.resize(depth);
    }
    comments_.resize(depth);
    return {};
  }

  static const std::string& item_key(const Item& i) { return i.key; }
  // List entries have no key, but the keyed lines of WalkItems must still compile for them.
  static const std::string& item_key(const Value&) {
    static const std::string none;
    return none;
  }

  Error WalkBranch(Branch& b) {
    return WalkItems(
        b, [](Item& i) -> Value& { return i.value; }, true);
  }
  Error WalkList(List& l) {
    return WalkItems(
        l, [](Value& v) -> Value& { return v; }, false);
  }

  // The metadata and the visitor are held by reference and must outlive the walker.
  const Metadata& m_;
  const LeafVisitor& visit_;
  std::unique_ptr<RE2> re_;
  std::vector<std::string> path_;
  std::vector<std::string> comments_;
};

}  // namespace

core::Error WalkLeaves(Tree& tree, const Metadata& metadata, const LeafVisitor& visit) {
  // One walker can serve all branches because WalkItems leaves both stacks as it found them when
  // it succeeds.
  Walker w(metadata, visit);
  for (Branch& b : tree) {
    if (Error err = w.Start(b)) return err;
  }
  return {};
}

}  // namespace platform::sops
