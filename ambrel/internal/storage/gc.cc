// Garbage collection of one artifact's directory: files past the retention
// time go, then the oldest beyond the retention count; the artifact's own
// file, directories, symbolic links and lone lock files stay.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "ambrel/internal/storage/storage.h"
#include "pkg/fsroot/root.h"
#include "platform/core/os_error.h"

namespace ambrel::storage {

using platform::core::OsError;

namespace {

struct Counted {
  std::string path;
  platform::core::Time mtime;
};

// A depth-first walk that gathers the files the retention count applies to. Errors are collected
// in failures rather than ending the walk; the caller decides what they mean.
struct GcWalk {
  size_t limit;
  std::vector<Counted> counted;
  std::vector<std::string> failures;
  bool stopped = false;

  void Walk(const std::string& path, const std::function<void(const Counted&)>& visit) {
    if (stopped) return;
    struct stat st;
    // lstat describes a link itself, so a link to a directory is not descended into.
    if (::lstat(path.c_str(), &st) != 0) {
      failures.push_back(OsError("lstat", path, errno).text());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) {
        failures.push_back(OsError("open", path, errno).text());
        return;
      }
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
      // readdir gives no fixed order. Sorting makes it repeatable which files fall within the
      // limit and which of two equally old files comes first.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) Walk(path + "/" + n, visit);
      return;
    }
    if (S_ISLNK(st.st_mode)) return;
    const std::string base = pkg::fsroot::Base(path);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.substr(dot) == ".lock") return;
    // Links and lock files have returned above and don't use up the limit. With a limit of 1000,
    // the 1001st file sets stopped, and the calls still pending higher up return at once.
    if (counted.size() >= limit) {
      stopped = true;
      return;
    }
    Counted c{path, platform::core::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    counted.push_back(c);
    visit(c);
  }
};

// The files of current's directory to delete.
Result<std::vector<std::string>> SelectGarbage(const Result<std::string>& current, size_t limit,
                                               int retain, Duration ttl) {
  if (!current.ok()) return current.error();
  const auto now = platform::core::Now();
  GcWalk walk{limit, {}, {}};
  std::vector<std::string> expired;
  walk.Walk(pkg::fsroot::Dir(*current), [&](const Counted& c) {
    // The current file is counted by the walk but can't expire, however old it is.
    if (c.path != *current && now - c.mtime > ttl) expired.push_back(c.path);
  });
  // One unreadable entry voids the whole selection, so nothing is chosen from a partial view of
  // the directory.
  if (!walk.failures.empty()) {
    std::string joined;
    for (const auto& f : walk.failures) joined += (joined.empty() ? "" : ",") + f;
    return Error::Format("can't walk over file: {}", joined);
  }
  std::vector<std::string> selected = expired;
  auto is_selected = [&](const std::string& p) {
    return std::find(selected.begin(), selected.end(), p) != selected.end();
  };
  // total includes the current file. With five files, one of them expired, and retain 2, four
  // remain; the loop below takes the oldest two and stops when 5 - 3 = 2.
  const int total = static_cast<int>(walk.counted.size());
  // Expired files are returned even when fewer than retain would be left.
  if (total - static_cast<int>(selected.size()) < retain) return selected;
  std::vector<Counted> by_age = walk.counted;
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const Counted& x, const Counted& y) { return x.mtime < y.mtime; });
  for (const auto& c : by_age) {
    if (c.path == *current || is_selected(c.path)) continue;
    // selected grows inside the loop, so the remainder is worked out anew for each candidate. As
    // the current file is counted but skipped, retain 2 leaves it and one other.
    if (total - static_cast<int>(selected.size()) > retain) selected.push_back(c.path);
  }
  return selected;
}

// The one-slot hand-over between the collection task and its caller.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and empty until the task has finished, which is how the waiter tells a result
  // from a timeout.
  std::optional<Result<std::vector<std::string>>> value;
};

}  // namespace

Result<std::vector<std::string>> Storage::GetGarbageFiles(const Artifact& a, size_t limit,
                                                          int retain, Duration ttl) const {
  return SelectGarbage(RequireLocalPath(a), limit, retain, ttl);
}

// Runs selection and deletion on a background thread and waits for the outcome until timeout
// passes or ctx ends. Giving up the wait doesn't stop the task: the caller gets the context's
// error while files may still be disappearing.
Result<std::vector<std::string>> Storage::GarbageCollect(const Context& ctx, const Artifact& a,
                                                         Duration timeout) const {
  auto [wctx, cancel] = Context::WithTimeout(ctx, timeout);
  auto slot = std::make_shared<Slot>();
  // The task holds copies of what it needs: it may outlive this call.
  RunTask([current = RequireLocalPath(a), retain = records_, ttl = ttl_, slot] {
    Result<std::vector<std::string>> result = std::vector<std::string>{};
    auto files = SelectGarbage(current, 1000, retain, ttl);
    if (!files.ok()) {
      result = files.error();
    } else {
      std::vector<std::string> deleted;
      std::vector<Error> failures;
      for (const auto& p : *files) {
        if (::unlink(p.c_str()) != 0) {
          failures.push_back(OsError("remove", p, errno));
        } else {
          deleted.push_back(p);
        }
        struct stat st;
        const std::string lock = p + ".lock";
        // The walk skips lock files, so a lock goes here, together with the file it belongs to.
        // The lstat keeps a file without a lock from counting as a failure.
        if (::lstat(lock.c_str(), &st) == 0 && ::unlink(lock.c_str()) != 0) {
          failures.push_back(OsError("remove", lock, errno));
        }
      }
      if (failures.empty()) {
        result = std::move(deleted);
      } else {
        result = Error::Aggregate(failures);
      }
    }
    std::lock_guard lock(slot->mu);
    slot->value = std::move(result);
    slot->cv.notify_all();
  });
  // Wakes the waiter when the context ends. Taking the mutex keeps the notification from slipping
  // in between the waiter's check of its condition and its going to sleep, where it would be lost.
  auto reg = wctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::optional<Result<std::vector<std::string>>> result;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->value.has_value() || wctx.Done(); });
    result = slot->value;
  }
  // Read before cancel(), which ends wctx itself, so the error tells why the wait ended.
  Error waited = wctx.Err();
  reg.Reset();
  cancel();
  // A result that arrived together with the deadline wins over the context's error.
  if (result) return *result;
  return waited;
}

}  // namespace ambrel::storage
