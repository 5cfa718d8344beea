// The artifact builder: runs an output artifact's copy operations from the
// unpacked sources into a staging directory, names the result after a hash
// of the staged files, and archives it into the storage under the
// artifact's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ambrel/api/v1beta1/artifactgenerator.h"
#include "ambrel/internal/storage/storage.h"
#include "pkg/workdir/workdir.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ambrel::builder {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using storage::Artifact;

class ArtifactBuilder {
 public:
  explicit ArtifactBuilder(std::shared_ptr<storage::Storage> s) : storage_(std::move(s)) {}

  // Stages, hashes and archives one output artifact. sources maps source
  // aliases to their unpacked directories; the staging directory is made
  // below workspace.
  Result<Artifact> Build(const Context& ctx, const api::v1beta1::OutputArtifact& spec,
                         const std::map<std::string, std::string>& sources, const std::string& ns,
                         const std::string& workspace) const;

 private:
  std::shared_ptr<storage::Storage> storage_;
};

// Runs the copy operations into staging, in order.
Error ApplyCopyOperations(const Context& ctx, const std::vector<api::v1beta1::CopyOperation>& ops,
                          const std::map<std::string, std::string>& sources,
                          const std::string& staging);

// The decimal Adler-32 over "%x  %s\n" lines (per-file Adler-32 in hex, two
// blanks, name) of the names in byte order.
Result<std::string> DirHash(const std::vector<std::string>& names,
                            const std::function<Result<int>(const std::string&)>& open);

// A new directory named prefix plus a random part under parent (the system
// temporary directory, $TMPDIR or /tmp, when empty), with links resolved.
using pkg::workdir::MkdirTempAbs;

}  // namespace ambrel::builder
