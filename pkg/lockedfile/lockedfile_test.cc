/*
 * Checks the locking rules with real files in fresh temporary directories. The two blocking tests
 * hold a lock, start a thread that needs it, and look at a flag before and after the release.
 */
#include "pkg/lockedfile/lockedfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pkg::lockedfile {
namespace {

std::string TempDir() {
  std::string t = "/tmp/lockedfile-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer.
  return ::mkdtemp(t.data());
}

TEST(Mutex, SecondLockWaitsForTheFirstUnlock) {
  const std::string path = TempDir() + "/a.lock";
  // Two objects share no in-process mutex, so only the file lock can make the second one wait.
  Mutex m1(path), m2(path);
  auto unlock1 = m1.Lock();
  ASSERT_TRUE(unlock1.ok()) << unlock1.error().text();
  std::atomic<bool> second_held{false};
  std::jthread t([&] {
    auto unlock2 = m2.Lock();
    ASSERT_TRUE(unlock2.ok());
    second_held = true;
    (*unlock2)();
  });
  // Gives the thread time to reach the lock; the flag must still be unset.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held.load());
  (*unlock1)();
  t.join();
  EXPECT_TRUE(second_held.load());
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never deleted";
}

TEST(File, SecondCloseReportsAlreadyClosed) {
  const std::string path = TempDir() + "/f";
  auto f = File::Open(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Close().ok());
  Error again = f->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), "close " + path + ": file already closed");
}

TEST(File, TruncatesOnlyOnceTheExclusiveLockIsHeld) {
  const std::string path = TempDir() + "/f";
  // The temporary stream closes at the end of the statement, which flushes the 7 bytes checked
  // below.
  std::ofstream(path) << "content";
  auto reader = File::Open(path, O_RDONLY, 0);
  ASSERT_TRUE(reader.ok());
  std::atomic<bool> opened{false};
  std::jthread t([&] {
    auto w = File::Open(path, O_WRONLY | O_TRUNC, 0);
    ASSERT_TRUE(w.ok());
    opened = true;
    (void)w->Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(std::filesystem::file_size(path), 7u) << "truncated while a reader held the lock";
  (void)reader->Close();
  t.join();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace pkg::lockedfile
