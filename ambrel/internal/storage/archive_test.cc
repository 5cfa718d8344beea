/*
 * Builds small trees under /tmp, archives them through Storage and reads the results back with the
 * tar and gzip readers. Trees that differ in umask, permissions and times must give the same
 * digest, and the entries read back must have normalised modes, zero times and sorted names.
 * Further tests cover an empty directory, a path that is not a directory, and an archived
 * directory whose own name looks like an ignored file. The artifact directory is created with
 * MkdirAll before archiving.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ambrel/internal/storage/storage.h"
#include "pkg/tar/gzip.h"
#include "pkg/tar/reader.h"

namespace ambrel::storage {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the template in place and returns a pointer into it; the returned string is
// built before the local buffer goes away.
std::string MakeTemp() {
  std::string t = "/tmp/ambrel-archive-XXXXXX";
  return ::mkdtemp(t.data());
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<Storage> NewStorage(const std::string& dir) {
  Options o;
  o.StoragePath = dir;
  o.StorageAddress = "127.0.0.1:9090";
  auto s = Storage::New(&o);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return *s;
}

// The header fields the tests compare. Sizes and contents are left out here; the digest comparison
// covers them.
struct Entry {
  std::string name;
  char type;
  int64_t mode;
  int64_t mtime;
  bool operator==(const Entry&) const = default;
};

// Keeps archive order, so comparing with an expected list checks the sorting as well as the
// entries.
std::vector<Entry> Entries(const std::string& archive) {
  std::string data = Read(archive);
  pkg::tar::StringSource src(data);
  auto gz = pkg::tar::GzipSource::Open(src);
  EXPECT_TRUE(gz.ok());
  pkg::tar::Reader r(**gz);
  std::vector<Entry> out;
  pkg::tar::Header h;
  while (true) {
    auto more = r.Next(h);
    EXPECT_TRUE(more.ok());
    // Ends on a read error as well as at the end of the archive, so a broken archive cannot loop
    // forever.
    if (!more.ok() || !*more) break;
    out.push_back({h.name, h.typeflag, h.mode, h.mtime});
  }
  return out;
}

// The same tree, written under another umask with other modes (same
// execute bits) and other times.
void WriteTree(const std::string& dir, mode_t umask_value, int file_mode, time_t mtime) {
  // The umask belongs to the whole process, so it is put back before returning. It shapes the
  // directories and files created here, while the later chmod calls ignore it: run.sh ends as 0744
  // for file_mode 0644 and as 0700 for 0600.
  const mode_t old = ::umask(umask_value);
  fs::create_directories(dir + "/b/.git");
  fs::create_directories(dir + "/a");
  std::ofstream(dir + "/a/run.sh") << "#!/bin/sh\necho hi\n";
  std::ofstream(dir + "/a/plain.yaml") << "k: v\n";
  std::ofstream(dir + "/b/.git/config") << "[core]\n";
  std::ofstream(dir + "/b/image.zip") << "zip";
  ::chmod((dir + "/a/run.sh").c_str(), static_cast<mode_t>(file_mode | 0100));
  ::chmod((dir + "/a/plain.yaml").c_str(), static_cast<mode_t>(file_mode));
  ::chmod((dir + "/a").c_str(), 0777);
  fs::create_symlink("a/plain.yaml", dir + "/link");
  ::umask(old);
  // Done last, because creating entries updates the modification time of their directory.
  for (const char* p : {"/a/run.sh", "/a/plain.yaml", "/a", "/b", ""}) {
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir + p).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
}

TEST(Archive, SameTreeGivesTheSameBytesWithNormalisedEntries) {
  const std::string base = MakeTemp();
  auto storage = NewStorage(base);
  WriteTree(base + "/one", 022, 0644, 1000);
  WriteTree(base + "/two", 077, 0600, 2000000);

  std::vector<Artifact> built;
  for (const char* tree : {"/one", "/two"}) {
    // Both rounds use the same artifact name, so the second archive replaces the first. The checks
    // on the file therefore sit inside the loop, and the records are kept for comparing digests
    // afterwards.
    Artifact a = storage->NewArtifactFor("ExternalArtifact", "ns", "app", "", "1.tar.gz");
    ASSERT_TRUE(storage->MkdirAll(a).ok());
    ASSERT_TRUE(storage->Archive(a, base + tree, SourceIgnoreFilter({}, base + tree)).ok());
    built.push_back(a);
    struct stat st;
    ASSERT_EQ(::stat(storage->LocalPath(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*a.size, st.st_size);
    EXPECT_TRUE(storage->VerifyArtifact(a).ok());
    // In tar, type '5' is a directory and '0' a regular file. The default patterns drop .git and
    // image.zip and the walk drops the symlink, yet "b" stays as an empty directory.
    std::vector<Entry> want = {{".", '5', 0750, 0},
                               {"a", '5', 0750, 0},
                               {"a/plain.yaml", '0', 0600, 0},
                               {"a/run.sh", '0', 0700, 0},
                               {"b", '5', 0750, 0}};
    EXPECT_EQ(Entries(storage->LocalPath(a)), want) << tree;
    // gzip header: no flags (so no name), zero time.
    std::string head = Read(storage->LocalPath(a)).substr(0, 8);
    EXPECT_EQ(head[3], 0);
    EXPECT_EQ(head.substr(4, 4), std::string(4, '\0'));
  }
  EXPECT_EQ(built[0].digest, built[1].digest);
  EXPECT_EQ(built[0].digest.substr(0, 7), "sha256:");
  struct stat dst;
  // The kind appears in lower case in the storage path.
  ASSERT_EQ(::stat((base + "/externalartifact/ns/app").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 07777, 0700u);
}

TEST(Archive, EmptyDirectoryAndBadDirectory) {
  const std::string base = MakeTemp();
  auto storage = NewStorage(base);
  fs::create_directories(base + "/empty");
  Artifact a = storage->NewArtifactFor("ExternalArtifact", "ns", "e", "", "1.tar.gz");
  ASSERT_TRUE(storage->MkdirAll(a).ok());
  // A null filter leaves nothing out; the directory itself is still written as ".".
  ASSERT_TRUE(storage->Archive(a, base + "/empty", nullptr).ok());
  EXPECT_EQ(Entries(storage->LocalPath(a)), (std::vector<Entry>{{".", '5', 0750, 0}}));

  std::ofstream(base + "/file") << "x";
  // Copied after a successful archive, so it already holds a digest and size, and the comparison
  // below would notice if the failure cleared them.
  Artifact b = a;
  Error e = storage->Archive(b, base + "/file", nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "invalid dir path: " + base + "/file");
  EXPECT_EQ(b, a) << "a failed archive leaves the record alone";
  size_t files = 0;
  for (auto& _ : fs::directory_iterator(base + "/externalartifact/ns/e")) (void)_, ++files;
  // The one file is the archive from the successful call above.
  EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

// The default patterns drop a .zip file inside a tree, as the first test shows. Here the archived
// directory itself is named bundle.zip; passing it as the domain keeps its name out of the
// matching, so keep.txt survives.
TEST(Archive, OutputNameLikeAnIgnorePatternIsNotFiltered) {
  const std::string base = MakeTemp();
  auto storage = NewStorage(base);
  fs::create_directories(base + "/ws/bundle.zip");
  std::ofstream(base + "/ws/bundle.zip/keep.txt") << "k";
  Artifact a = storage->NewArtifactFor("ExternalArtifact", "ns", "z", "", "1.tar.gz");
  ASSERT_TRUE(storage->MkdirAll(a).ok());
  ASSERT_TRUE(
      storage->Archive(a, base + "/ws/bundle.zip", SourceIgnoreFilter({}, base + "/ws/bundle.zip"))
          .ok());
  EXPECT_EQ(Entries(storage->LocalPath(a)),
            (std::vector<Entry>{{".", '5', 0750, 0}, {"keep.txt", '0', 0600, 0}}));
}

}  // namespace
}  // namespace ambrel::storage
