// Reading commit and tag objects in git's object encoding into records.
#pragma once

#include <string>
#include <string_view>

#include "platform/git/types.h"

namespace platform::git {

// The signature header of a commit ("gpgsig" and its continuation lines)
// taken out: returns (object without it, armoured signature).
std::pair<std::string, std::string> SplitCommitSignature(std::string_view raw);

// A commit record from the raw object; hash and reference are set by the caller.
Result<Commit> ParseCommitObject(std::string_view raw);

// A tag record from the raw annotated tag object; its signature is the
// armoured block at the end of the message.
Result<Tag> ParseTagObject(std::string_view raw);

// "Name <email> 1700000000 +0100" as a signature.
Signature ParseSignatureLine(std::string_view line);

}  // namespace platform::git
