/*
 * Exercises the storage on real directories under /tmp: address choice, path building and
 * confinement, digest checks, copying, linking, archiving and removal. A test that needs a store
 * fills an Options, opens it with Storage::New, and gets its Artifact from NewArtifactFor.
 * MkdirAll has to come before the first write, because files are created inside the artifact's
 * directory. The Artifact is updated in place by copying and archiving, so later checks read the
 * digest that an earlier call left in it.
 */
#include "ambrel/internal/storage/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/digest/digest.h"

namespace ambrel::storage {
namespace {

namespace fs = std::filesystem;

// Stream buffer iterators keep whitespace and newlines, so the text compares byte for byte; a file
// that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// mkdtemp overwrites the six X characters in place, so it needs the writable buffer of t; the
// result is copied into the returned string before t goes away.
std::string MakeTemp() {
  std::string t = "/tmp/ambrel-storage-XXXXXX";
  return ::mkdtemp(t.data());
}

TEST(Options, AdvertisedAddress) {
  ::setenv("HOSTNAME", "ambrel-0", 1);
  struct Case {
    std::string addr, adv, want;
  } cases[] = {
      {":9090", "", "localhost:9090"},
      {"0.0.0.0:9090", "", "ambrel-0:9090"},
      {"[::1]:9090", "", "[::1]:9090"},
      {"127.0.0.1:1", "https://files.example", "https://files.example"},
  };
  for (const auto& c : cases) {
    Options o;
    o.StorageAddress = c.addr;
    o.StorageAdvAddress = c.adv;
    auto got = o.GetAdvertisedAddress();
    ASSERT_TRUE(got.ok()) << c.addr;
    EXPECT_EQ(*got, c.want) << c.addr;
  }
  Options bad;
  bad.StorageAddress = "nohostport";
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(
      bad.GetAdvertisedAddress().error().text().rfind("invalid storage address \"nohostport\"", 0),
      0u);
}

TEST(Storage, NewRefusesAMissingOrNonDirectoryPath) {
  const std::string base = MakeTemp();
  std::ofstream(base + "/file") << "x";
  // A missing path and a regular file give the same error text, so the message does not tell the
  // two apart.
  for (const std::string& p : {base + "/missing", base + "/file"}) {
    Options o;
    o.StoragePath = p;
    o.StorageAddress = ":9090";
    auto s = Storage::New(&o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "invalid dir path: " + p);
  }
  EXPECT_EQ(Storage::New(nullptr).error().text(), "options cannot be nil");
}

TEST(Storage, PathsAndURLs) {
  const std::string base = MakeTemp();
  Options o;
  o.StoragePath = base;
  o.StorageAddress = ":9090";
  auto s = Storage::New(&o);
  ASSERT_TRUE(s.ok());
  // The kind is lower-cased in the path, and the URL is the advertised address followed by that
  // path.
  Artifact a = (*s)->NewArtifactFor("ExternalArtifact", "ns", "app", "rev", "1.tar.gz");
  EXPECT_EQ(a.path, "externalartifact/ns/app/1.tar.gz");
  EXPECT_EQ(a.url, "http://localhost:9090/externalartifact/ns/app/1.tar.gz");
  Artifact rooted;
  // A leading slash in the path must not double the one after the port.
  rooted.path = "/x/y";
  (*s)->SetArtifactURL(rooted);
  EXPECT_EQ(rooted.url, "http://localhost:9090/x/y");
  // A path that leaves the root has no local file: it is refused, not clamped.
  Artifact escape;
  // This cleans to "../etc/passwd", one level above the storage root.
  escape.path = "externalartifact/../../etc/passwd";
  EXPECT_EQ((*s)->LocalPath(escape), "");
  // An Error is true when it holds a failure, so this expects a refusal.
  EXPECT_TRUE((*s)->MkdirAll(escape));
  EXPECT_FALSE((*s)->ArtifactExist(escape));
  Artifact inside;
  // Dot-dot parts are accepted while the cleaned path stays below the root: "ns/../ns" becomes
  // "ns".
  inside.path = "externalartifact/ns/../ns/app/1.tar.gz";
  EXPECT_EQ((*s)->LocalPath(inside), base + "/externalartifact/ns/app/1.tar.gz");
}

TEST(Storage, VerifyUsesTheDigestsOwnAlgorithm) {
  const std::string base = MakeTemp();
  Options o;
  o.StoragePath = base;
  o.StorageAddress = ":9090";
  auto s = Storage::New(&o);
  ASSERT_TRUE(s.ok());
  Artifact a = (*s)->NewArtifactFor("ExternalArtifact", "ns", "app", "", "f");
  ASSERT_TRUE((*s)->MkdirAll(a).ok());
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the file is hashed.
  std::ofstream((*s)->LocalPath(a)) << "content";
  // New digests here use sha256, so this passes only if the algorithm is taken from the digest's
  // own prefix.
  a.digest = "sha512:" + platform::digest::Sha512("content");
  EXPECT_TRUE((*s)->VerifyArtifact(a).ok());
  EXPECT_TRUE((*s)->ArtifactExist(a));
  std::ofstream((*s)->LocalPath(a)) << "changed";
  EXPECT_EQ((*s)->VerifyArtifact(a).text(), "computed digest doesn't match '" + a.digest + "'");
  a.digest = "";
  EXPECT_EQ((*s)->VerifyArtifact(a).text(), "artifact has no digest");
  a.digest = "md5:abc";
  EXPECT_EQ((*s)->VerifyArtifact(a).text().rfind("failed to parse artifact digest 'md5:abc': ", 0),
            0u);
  // A link to an intact copy inside the storage counts as present.
  fs::remove((*s)->LocalPath(a));
  fs::create_directories(base + "/elsewhere");
  std::ofstream(base + "/elsewhere/copy") << "content";
  // The target is resolved from the link's directory, externalartifact/ns/app, so three steps up
  // reach base. The old file is removed beforehand because create_symlink fails on an existing
  // name.
  fs::create_symlink("../../../elsewhere/copy", (*s)->LocalPath(a));
  a.digest = "sha256:" + platform::digest::Sha256("content");
  EXPECT_TRUE((*s)->ArtifactExist(a));
  EXPECT_TRUE((*s)->VerifyArtifact(a).ok());
}

TEST(Storage, CopiesLinksHostnamesAndCleanUp) {
  const std::string base = MakeTemp();
  Options o;
  o.StoragePath = base;
  o.StorageAddress = "0.0.0.0:9090";
  ::setenv("HOSTNAME", "ambrel-0", 1);
  auto s = Storage::New(&o);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->SetHostname("http://old:1/x/y.tar.gz?q=1"),
            "http://ambrel-0:9090/x/y.tar.gz?q=1");
  EXPECT_EQ((*s)->SetHostname("::not a url"), "");

  // Copy in from a path: mode 0600, digest of the bytes.
  std::ofstream(base + "/input") << "bytes";
  Artifact a = (*s)->NewArtifactFor("ExternalArtifact", "ns", "app", "", "a.txt");
  ASSERT_TRUE((*s)->MkdirAll(a).ok());
  ASSERT_TRUE((*s)->CopyFromPath(a, base + "/input").ok());
  EXPECT_EQ(a.digest, "sha256:" + platform::digest::Sha256("bytes"));
  EXPECT_EQ(fs::status((*s)->LocalPath(a)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A link beside the artifact, replaced in one step.
  auto url = (*s)->Symlink(a, "latest.txt");
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(*url, "http://ambrel-0:9090/externalartifact/ns/app/latest.txt");
  EXPECT_EQ(fs::read_symlink(base + "/externalartifact/ns/app/latest.txt"), (*s)->LocalPath(a));

  // Out of an archive: a directory entry moved to a target.
  fs::create_directories(base + "/tree/conf");
  std::ofstream(base + "/tree/conf/x.yaml") << "x: 1";
  Artifact arc = (*s)->NewArtifactFor("ExternalArtifact", "ns", "app", "", "t.tar.gz");
  // A null filter is accepted. The target directory already exists, since MkdirAll ran for an
  // artifact with the same kind, namespace and name.
  ASSERT_TRUE((*s)->Archive(arc, base + "/tree", nullptr).ok());
  // Nothing has created base/out yet, so CopyToPath has to make the target's missing parent
  // itself.
  ASSERT_TRUE((*s)->CopyToPath(arc, "conf", base + "/out/conf").ok());
  EXPECT_EQ(ReadAll(base + "/out/conf/x.yaml"), "x: 1");
  EXPECT_TRUE((*s)->CopyToPath(arc, "../../etc", base + "/out/etc"));

  // Everything but the current file goes; links and directories stay.
  std::ofstream(base + "/externalartifact/ns/app/old") << "o";
  auto removed = (*s)->RemoveAllButCurrent(arc);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(removed->size(), 2u);  // a.txt and old
  EXPECT_TRUE(fs::exists((*s)->LocalPath(arc)));
  // The link now dangles because a.txt was removed; is_symlink looks at the link itself, whereas
  // exists would follow it and return false.
  EXPECT_TRUE(fs::is_symlink(base + "/externalartifact/ns/app/latest.txt"));
}

TEST(AlgorithmForName, RegisteredNamesOnly) {
  for (const char* name : {"sha1", "sha256", "sha384", "sha512", "blake3"}) {
    EXPECT_TRUE(AlgorithmForName(name).ok()) << name;
  }
  // Names match exactly, so the upper-case spelling of a registered algorithm is refused too.
  for (const char* name : {"md5", "SHA256"}) {
    auto a = AlgorithmForName(name);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), std::string("unsupported digest algorithm: ") + name);
  }
}

}  // namespace
}  // namespace ambrel::storage
