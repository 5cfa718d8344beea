// Test helper: reads the command line of every process on the machine, over
// and over while it lives, and counts those that hold one of the secrets.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform::git::testing {

class ArgvWatcher {
 public:
  explicit ArgvWatcher(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!stop_) Scan();
    });
  }
  ~ArgvWatcher() {
    stop_ = true;
    thread_.join();
  }
  int leaks() const { return leaks_; }
  int scans() const { return scans_; }

 private:
  void Scan() {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Processes come and go while we read: a vanished one reads as empty.
      std::string cmdline;
      int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
      if (fd < 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
      close(fd);
      for (const std::string& s : secrets_) {
        if (cmdline.find(s) != std::string::npos) ++leaks_;
      }
    }
    closedir(d);
    ++scans_;
  }
  std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> leaks_{0};
  std::atomic<int> scans_{0};
  std::thread thread_;
};

}  // namespace platform::git::testing
