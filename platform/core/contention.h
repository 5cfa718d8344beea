// Lock contention for the "mutex" profile: ProfiledMutex and
// ProfiledSharedMutex record, for one in `rate` acquisitions that had to
// wait, the waiting stack and how long it waited. Uncontended acquisitions
// cost one try-lock more than a plain mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace platform::core {

// Sets the sampling rate (on average one in `rate` contended acquisitions is
// recorded; 0 switches recording off) and returns the previous rate; a
// negative rate only reads it.
int SetMutexProfileFraction(int rate);

struct Contention {
  std::vector<uintptr_t> stack;  // program counters, innermost first
  int64_t count = 0;             // recorded acquisitions with this stack
  int64_t delay_ns = 0;          // their total waiting time
};
// What was recorded so far, one entry per distinct stack.
std::vector<Contention> ContentionRecords();

class ProfiledMutex {
 public:
  void lock();
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class ProfiledSharedMutex {
 public:
  void lock();
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  void lock_shared();
  void unlock_shared() { mu_.unlock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace platform::core
