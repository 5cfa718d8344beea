// Builds one artifact from a directory as ambrel does and prints its file
// name and digest: with --copy the whole builder runs (copy of the tree into
// a staging directory, directory hash, archive); without it only the
// archive writer (normalised tar, gzip, digest on the way to disk).
#include <cstdio>
#include <filesystem>

#include "ambrel/internal/builder/builder.h"
#include "platform/flags/flag_set.h"

int main(int argc, char** argv) {
  platform::flags::FlagSet fs("build_artifact");
  std::string dir, storage_dir;
  bool copy = false;
  fs.String("dir", &dir, "", "the tree to build from");
  fs.String("storage", &storage_dir, "", "an empty directory for the storage");
  fs.Bool("copy", &copy, false, "run the whole builder, copy and hash included");
  auto outcome = fs.Parse(argc, argv);
  if (!outcome.ok()) return outcome.ExitCode();

  ambrel::storage::Options o;
  o.StoragePath = storage_dir;
  o.StorageAddress = "127.0.0.1:9090";
  auto storage = ambrel::storage::Storage::New(&o);
  if (!storage.ok()) {
    std::fprintf(stderr, "build_artifact: %s\n", storage.error().text().c_str());
    return 1;
  }
  ambrel::storage::Artifact artifact;
  if (copy) {
    auto ws = ambrel::builder::MkdirTempAbs(storage_dir, "ws-");
    if (!ws.ok()) return 1;
    ambrel::api::v1beta1::OutputArtifact out;
    out.name = "bench";
    out.copy = {{"@src/", "@artifact/", {}, ""}};
    auto built = ambrel::builder::ArtifactBuilder(*storage).Build(
        platform::core::Context::Background(), out, {{"src", dir}}, "ns", *ws);
    std::filesystem::remove_all(*ws);
    if (!built.ok()) {
      std::fprintf(stderr, "build_artifact: %s\n", built.error().text().c_str());
      return 1;
    }
    artifact = *built;
  } else {
    artifact = (*storage)->NewArtifactFor("ExternalArtifact", "ns", "bench", "", "1.tar.gz");
    if ((*storage)->MkdirAll(artifact) ||
        (*storage)->Archive(artifact, dir, ambrel::storage::SourceIgnoreFilter({}, dir))) {
      std::fprintf(stderr, "build_artifact: archive failed\n");
      return 1;
    }
  }
  std::printf("%s %s\n", artifact.path.c_str(), artifact.digest.c_str());
  return 0;
}
