/*
 * Checks Untar end to end: Archive builds a tar stream in memory from a list of entries, Gzip
 * compresses it, and Extract unpacks it into dir_, after which the tests compare exact error texts
 * or look at the files on disk. Refusals that need only entries and options are rows of one table;
 * cases with a prepared target, a damaged stream or foreign tools have tests of their own. Some
 * tests point dir_ elsewhere before they extract. The last table calls ValidRelPath directly,
 * without an archive.
 */
#include "pkg/tar/tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/tar/writer.h"
#include "platform/process/process.h"

namespace pkg::tar {
namespace {
using platform::core::ToString;

namespace fs = std::filesystem;
using platform::core::Error;

// One archive member. The tests fill it by position, so reordering the fields changes the meaning
// of their rows.
struct Entry {
  std::string name;
  char type = kTypeReg;
  std::string data;
  int64_t mode = 0644;
  int64_t mtime = 1000000000;
  // A value of 0 or more goes into the header as it is, and Archive then writes no data for the
  // entry.
  int64_t declared = -1;  // the header's size when it differs from data
};

// A declared size above zero works only for types the writer treats as having no data. A regular
// file declaring 5 would still owe five bytes, and the next WriteHeader or Close would fail its
// expectation.
std::string Archive(const std::vector<Entry>& entries) {
  std::string raw;
  Writer w([&](std::string_view d) {
    raw.append(d);
    return Error();
  });
  for (const auto& e : entries) {
    Header h;
    h.name = e.name;
    h.typeflag = e.type;
    h.mode = e.mode;
    h.mtime = e.mtime;
    h.size = e.declared >= 0 ? e.declared : static_cast<int64_t>(e.data.size());
    if (e.type == kTypeSymlink) h.linkname = "/etc/passwd";
    EXPECT_FALSE(w.WriteHeader(h));
    if (e.declared < 0) {
      EXPECT_FALSE(w.Write(e.data));
    }
  }
  EXPECT_FALSE(w.Close());
  return raw;
}

class UntarTest : public testing::Test {
 protected:
  // The target sits one level below base_ and is not created here, so Untar has to make it, and an
  // entry such as "../x" that escaped would land in base_, where a test can look for it.
  void SetUp() override {
    // The process id keeps parallel runs apart. A parameterized test has a name like
    // "Refuses/parent_dir", so the path can gain a level, which is why create_directories is used
    // below.
    base_ =
        fs::temp_directory_path() / ("untar-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    dir_ = (base_ / "out").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // Each call reads from a fresh source, so a test can extract several times into the same dir_.
  Error Extract(const std::string& gz, std::vector<TarOption> opts = {}) {
    StringSource src(gz);
    return Untar(src, dir_, opts);
  }
  // A missing file also reads as an empty string, so an expected empty file needs a separate check
  // that it exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(fs::path(dir_) / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path base_;
  std::string dir_;
};

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct RefusedCase {
  std::string name;
  std::vector<Entry> entries;
  std::vector<TarOption> opts;
  std::string want;  // the error text
};

class RefusedTest : public UntarTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, Refuses) {
  const auto& c = GetParam();
  Error err = Extract(Gzip(Archive(c.entries)), c.opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), c.want);
  // Nothing may land outside the target.
  EXPECT_FALSE(fs::exists(base_ / "x"));
  // From base_/out, "a/../../escape" would resolve to this path.
  EXPECT_FALSE(fs::exists(base_ / "escape"));
}

// The cap counts the running sum of declared sizes: with a cap of 7, "a" brings it to 5 and "b" to
// 8, so "b" is the entry reported. A cap of 0 still admits directories and empty files. The
// "by_mode_bits" rows are typed as regular files but carry a file type in the mode, which is
// enough for refusal. The last row breaks two rules and fixes which one is reported first.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTest,
    testing::Values(
        RefusedCase{"parent_dir",
                    {{"../x", kTypeReg, "a"}},
                    {},
                    R"(tar contained invalid name error "../x")"},
        RefusedCase{"inner_parent",
                    {{"a/../../escape", kTypeReg, "a"}},
                    {},
                    R"(tar contained invalid name error "a/../../escape")"},
        RefusedCase{"absolute",
                    {{"/etc/x", kTypeReg, "a"}},
                    {},
                    R"(tar contained invalid name error "/etc/x")"},
        RefusedCase{"backslash",
                    {{"a\\b", kTypeReg, "a"}},
                    {},
                    R"(tar contained invalid name error "a\\b")"},
        RefusedCase{
            "empty_name", {{"", kTypeReg, "a"}}, {}, R"(tar contained invalid name error "")"},
        RefusedCase{"symlink",
                    {{"link", kTypeSymlink, ""}},
                    {},
                    "tar file entry link is a symlink, which is not allowed in this context"},
        RefusedCase{"fifo",
                    {{"pipe", kTypeFifo, "", 0644}},
                    {},
                    "tar file entry pipe contained unsupported file type prw-r--r--"},
        RefusedCase{"char_device",
                    {{"null", kTypeChar, "", 0600}},
                    {},
                    "tar file entry null contained unsupported file type Dcrw-------"},
        RefusedCase{"block_device",
                    {{"sda", kTypeBlock, "", 0660}},
                    {},
                    "tar file entry sda contained unsupported file type Drw-rw----"},
        RefusedCase{"fifo_by_mode_bits",
                    {{"p2", kTypeReg, "", 010644}},
                    {},
                    "tar file entry p2 contained unsupported file type prw-r--r--"},
        RefusedCase{"socket_by_mode_bits",
                    {{"s", kTypeReg, "", 0140755}},
                    {},
                    "tar file entry s contained unsupported file type Srwxr-xr-x"},
        RefusedCase{"over_cap",
                    {{"a", kTypeReg, "12345"}, {"b", kTypeReg, "678"}},
                    {WithMaxUntarSize(7)},
                    R"(tar "b" is bigger than max archive size of 7 bytes)"},
        RefusedCase{"zero_cap",
                    {{"d", kTypeDir, ""}, {"e", kTypeReg, ""}, {"f", kTypeReg, "x"}},
                    {WithMaxUntarSize(0)},
                    R"(tar "f" is bigger than max archive size of 0 bytes)"},
        // Entries without data count with their declared sizes.
        RefusedCase{"dir_declared_size",
                    {{"d", kTypeDir, "", 0755, 1000000000, 100}},
                    {WithMaxUntarSize(50)},
                    R"(tar "d" is bigger than max archive size of 50 bytes)"},
        RefusedCase{"skipped_symlink_declared_size",
                    {{"l", kTypeSymlink, "", 0777, 1000000000, 100}},
                    {WithMaxUntarSize(50), WithSkipSymlinks()},
                    R"(tar "l" is bigger than max archive size of 50 bytes)"},
        RefusedCase{"cap_before_name",
                    {{"../x", kTypeReg, "12"}},
                    {WithMaxUntarSize(1)},
                    R"(tar "../x" is bigger than max archive size of 1 bytes)"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return i.param.name; });

// A hard link is written as an empty file: a declared size is not met.
TEST_F(UntarTest, HardLinkDeclaringASizeFails) {
  // The header promises 5 bytes and none follow. The same entry declaring 0 extracts below, so the
  // size alone causes the failure.
  Error err = Extract(Gzip(Archive({{"h", kTypeLink, "", 0644, 1000000000, 5}})));
  EXPECT_EQ(ToString(err), "only wrote 0 bytes to " + dir_ + "/h; expected 5");
  EXPECT_FALSE(Extract(Gzip(Archive({{"h", kTypeLink, "", 0644, 1000000000, 0}}))));
}

TEST_F(UntarTest, ExtractsFilesAndDirectories) {
  const int64_t past = 1500000000;
  // One year ahead of now, so the time is still in the future when the entry is extracted.
  const int64_t future = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         86400 * 365;
  // Names with dots that form no "../" must pass: "a..b/c" and "..x" are ordinary names, and the
  // directory "a/.." is the target itself. No entry exists for "a" or "a/b", so those directories
  // have to be created for the file inside them.
  auto gz = Gzip(Archive({{"top.yaml", kTypeReg, "a: 1\n", 0640, past},
                          {"a/b/c.txt", kTypeReg, "deep", 06755},
                          {"d", kTypeDir, "", 0777},
                          {"d/future", kTypeReg, "f", 0600, future},
                          {"link", kTypeSymlink, ""},
                          {"hard", kTypeLink, ""},
                          {"a..b/c", kTypeReg, "ok"},
                          {"..x", kTypeReg, "ok"},
                          {"a/..", kTypeDir, ""},
                          {"empty", kTypeReg, ""}}));
  // Taken before the extraction, as the lower bound for the clamped time checked at the end.
  const auto start = fs::file_time_type::clock::now();
  ASSERT_FALSE(Extract(gz, {WithSkipSymlinks()}));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/top.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, past);
  // Access and modification time both come from the header. They are checked before Read opens the
  // file, since reading may move the access time.
  EXPECT_EQ(st.st_atim.tv_sec, past);
  EXPECT_EQ(Read("top.yaml"), "a: 1\n");
  EXPECT_EQ(Read("a/b/c.txt"), "deep");
  EXPECT_EQ(Read("a..b/c"), "ok");
  EXPECT_EQ(Read("..x"), "ok");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "link"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(dir_) / "hard"));
  // The size is checked next to the file's existence because Read could not tell an empty file
  // from a missing one.
  EXPECT_EQ(fs::file_size(fs::path(dir_) / "hard"), 0u);

  ASSERT_EQ(stat((dir_ + "/a/b/c.txt").c_str(), &st), 0);
  // Set-user, set-group and sticky bits are dropped; the umask applies.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  // No entry names this directory; it was made as a parent of c.txt.
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(umask(umask(0))));
  ASSERT_EQ(stat((dir_ + "/d").c_str(), &st), 0);
  // The archive asks for 0777, yet the directory gets the same mode as the implied parent above.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(umask(umask(0))));
  // A future time is clamped to the start of the extraction.
  auto fut = fs::last_write_time(fs::path(dir_) / "d/future");
  // The second of slack leaves room for a stored time that is coarser than the clock.
  EXPECT_GE(fut, start - std::chrono::seconds(1));
  EXPECT_LE(fut, fs::file_time_type::clock::now());
}

TEST_F(UntarTest, DefaultCapIsExact) {
  // The sum of 104857600 declared bytes passes, one more byte does not.
  std::vector<Entry> entries;
  // 100 files of 1 MiB each give 100 * 1048576 = 104857600 bytes, exactly kDefaultMaxUntarSize.
  for (int i = 0; i < 100; ++i) {
    entries.push_back({"f" + std::to_string(i), kTypeReg, std::string(1 << 20, 'x')});
  }
  EXPECT_FALSE(Extract(Gzip(Archive(entries))));
  entries.push_back({"one-more", kTypeReg, "y"});
  Error err = Extract(Gzip(Archive(entries)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(tar "one-more" is bigger than max archive size of 104857600 bytes)");
  // The earlier entries were written.
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "f99"));
}

TEST_F(UntarTest, UnlimitedHasNoCap) {
  EXPECT_FALSE(Extract(Gzip(Archive({{"a", kTypeReg, std::string(1000, 'a')}})),
                       {WithMaxUntarSize(kUnlimitedUntarSize)}));
}

TEST_F(UntarTest, PlainTarIsRefused) {
  // The stream goes in without Gzip, so it starts with the entry name instead of a gzip header.
  Error err = Extract(Archive({{"a", kTypeReg, "x"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "requires gzip-compressed body: gzip: invalid header");
}

TEST_F(UntarTest, EmptyStreamIsRefused) {
  // No bytes at all is reported as EOF, apart from the invalid header of a stream that has the
  // wrong content.
  Error err = Extract("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "requires gzip-compressed body: EOF");
}

TEST_F(UntarTest, TruncatedDataFails) {
  std::string raw = Archive({{"a", kTypeReg, std::string(4000, 'z')}});
  // Keeps the 512-byte header and the first 512 of 4000 data bytes. The gzip stream around it is
  // complete, so the error comes from the tar data ending early.
  raw.resize(1024);
  Error err = Extract(Gzip(raw));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "error copying buffer: unexpected EOF");
}

TEST_F(UntarTest, CorruptHeaderFails) {
  std::string raw = Archive({{"a", kTypeReg, "x"}});
  // The first byte belongs to the name field; 'a' to 'b' raises the sum by one while the stored
  // checksum stays.
  raw[0] = 'b';  // breaks the checksum
  Error err = Extract(Gzip(raw));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "tar error: archive/tar: invalid tar header");
}

TEST_F(UntarTest, TargetMustBeADirectory) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // extraction. The archive has no entries, which shows that the target is checked even when
  // nothing is to be written.
  std::ofstream(base_ / "file") << "x";
  dir_ = (base_ / "file").string();
  Error err = Extract(Gzip(Archive({})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "dir '" + dir_ + "' must be a directory");

  fs::create_directory(base_ / "real");
  // A link to a real directory is refused too: the target itself must be a directory, not lead to
  // one.
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  dir_ = (base_ / "link").string();
  err = Extract(Gzip(Archive({})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "dir '" + dir_ + "' must be a directory");
}

TEST_F(UntarTest, FileNamedLikeTargetFailsAtOpen) {
  // The name "a/.." passes ValidRelPath but resolves to the target, so the failure comes only when
  // the directory is opened as a file. It is created first so that it exists at that point.
  fs::create_directories(dir_);
  Error err = Extract(Gzip(Archive({{"a/..", kTypeReg, "x"}})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + dir_ + ": is a directory");
}

TEST_F(UntarTest, LongNamesThroughPax) {
  // 150 + 1 + 120 + 5 = 276 bytes, over the 100 that the name field holds, so the writer adds a
  // "path" record. Each component stays below the usual 255-byte limit for a file name.
  std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm') + ".yaml";
  ASSERT_FALSE(Extract(Gzip(Archive({{long_name, kTypeReg, "long"}}))));
  EXPECT_EQ(Read(long_name), "long");
}

TEST_F(UntarTest, MultiMemberGzip) {
  // Two gzip members concatenated read as one stream.
  std::string raw = Archive({{"a", kTypeReg, "first"}, {"b", kTypeReg, "second"}});
  // The first 1024 bytes are the header of "a" and its padded data block, so the second member
  // begins exactly at the header of "b".
  std::string gz = Gzip(raw.substr(0, 1024)) + Gzip(raw.substr(1024));
  ASSERT_FALSE(Extract(gz));
  EXPECT_EQ(Read("a"), "first");
  EXPECT_EQ(Read("b"), "second");
}

// Archives made by GNU tar and by Python's tarfile, as an independent check
// of the reader (GNU long names, PAX headers, ustar prefixes).
TEST_F(UntarTest, ReadsArchivesOfOtherTools) {
  fs::path src = base_ / "src";
  // Neither component fits the 100-byte name field of ustar, and both together exceed its 155-byte
  // prefix, so each format has to use its own way to store long names or give up.
  std::string deep = std::string(120, 'd') + "/" + std::string(110, 'e');
  fs::create_directories(src / deep);
  std::ofstream(src / deep / "f.yaml") << "kind: X\n";
  std::ofstream(src / "top") << "t";
  for (const std::string fmt : {"gnu", "pax", "ustar"}) {
    const std::string out = (base_ / (fmt + ".tgz")).string();
    platform::process::Command tar;
    // Packing "." from inside the source gives names that start with "./", a form the reader must
    // accept as well.
    tar.argv = {"tar", "--format=" + fmt, "-czf", out, "-C", src.string(), "."};
    auto run = platform::process::Run(platform::core::Context::Background(), tar);
    ASSERT_TRUE(run.ok()) << run.error().text();
    if (fmt == "ustar" && !run->Succeeded()) continue;  // names too long for plain ustar
    ASSERT_TRUE(run->Succeeded()) << fmt << ": " << run->err;
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A new target for each format, so files left by an earlier round cannot satisfy the checks.
    dir_ = (base_ / ("out-" + fmt)).string();
    ASSERT_FALSE(Extract(ss.str())) << fmt;
    EXPECT_EQ(Read(deep + "/f.yaml"), "kind: X\n") << fmt;
    EXPECT_EQ(Read("top"), "t") << fmt;
  }
  const std::string py = (base_ / "py.tgz").string();
  platform::process::Command python;
  // With -c, Python puts the first extra argument in sys.argv[1], here the output path, and the
  // source directory in sys.argv[2].
  python.argv = {"python3", "-c",
                 "import tarfile,sys; "
                 "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.PAX_FORMAT); "
                 "t.add(sys.argv[2], arcname='.'); t.close()",
                 py, src.string()};
  auto packed = platform::process::Run(platform::core::Context::Background(), python);
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  ASSERT_TRUE(packed->Succeeded()) << packed->err;
  std::ifstream in(py, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  dir_ = (base_ / "out-py").string();
  ASSERT_FALSE(Extract(ss.str()));
  EXPECT_EQ(Read(deep + "/f.yaml"), "kind: X\n");
}

TEST(ValidRelPath, Table) {
  struct C {
    const char* name;
    bool ok;
  };
  // Only "../" is refused, so a trailing ".." passes while "a/../b" fails although it would stay
  // inside the target.
  for (const C& c :
       {C{"a", true}, C{"a..b/c", true}, C{"..x", true}, C{"..", true}, C{"a/..", true},
        C{"../x", false}, C{"a/../b", false}, C{"/x", false}, C{"a\\b", false}, C{"", false}}) {
    EXPECT_EQ(ValidRelPath(c.name), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace pkg::tar
