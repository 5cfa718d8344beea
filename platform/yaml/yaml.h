// YAML documents as JSON values. Reading follows the YAML 1.1 scalar rules
// that Kubernetes tooling applies (see resolve.h); writing gives block YAML
// with sorted keys in the layout kubectl prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/yaml/resolve.h"

namespace platform::yaml {

using core::Error;
using core::Result;
using json::Json;

// Attached to reading errors; find it with err.Find<ReadError>().
struct ReadError : core::ErrorDetail {
  int line = 0;  // 1-based; 0 when unknown
  int column = 0;
  std::string message;        // the text without "yaml: line L, column C: "
  std::string duplicate_key;  // the key, for a key given twice in a mapping
};

struct ReadOptions {
  // A key given twice in one mapping takes its last value instead of being an
  // error, as readers of some tool configuration files do.
  bool last_duplicate_key_wins = false;
};

// Every document of a "---" separated stream, in order. Documents that are
// empty or null are skipped. Anchors, aliases and "<<" merge keys are
// resolved; non-text keys become text (1 -> "1", yes -> "true"); a key
// given twice in one mapping is an error. Errors read
// "yaml: line L, column C: <what>".
Result<std::vector<Json>> ParseDocuments(std::string_view text);

// Like ParseDocuments, but hands each document to `fn` as soon as it is
// read; an error from `fn` stops the reading and is returned.
Error ForEachDocument(std::string_view text, const std::function<Error(Json&&)>& fn,
                      const ReadOptions& opts = {});

// Exactly one document. An empty stream gives null; more than one document
// is an error.
Result<Json> Parse(std::string_view text, const ReadOptions& opts = {});

// Block YAML ending in a newline: keys sorted, two-space indentation,
// sequence items at their key's indentation, scalars plain where they read
// back as the same text, quoted otherwise, literal blocks for multi-line
// text, numbers as JSON writes them.
std::string Emit(const Json& value);

// The documents joined by "---" lines.
std::string EmitDocuments(const std::vector<Json>& docs);

}  // namespace platform::yaml
