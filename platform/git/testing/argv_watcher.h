// Test helper: reads the command line of every process this one started
// (children and their descendants), over and over while it lives, and counts
// those that hold one of the secrets. Other processes on the machine (another
// run of the same test, say) are not its business.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
      if (!DescendsFromUs(std::atoi(e->d_name))) continue;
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
  // Whether pid is a descendant of this process, by its chain of parents.
  static bool DescendsFromUs(int pid) {
    const int self = getpid();
    for (int hops = 0; hops < 64 && pid > 1; ++hops) {
      pid = ParentOf(pid);
      if (pid == self) return true;
    }
    return false;
  }
  static int ParentOf(int pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char* close_paren = strrchr(buf, ')');
    if (close_paren == nullptr) return 0;
    char state = 0;
    int ppid = 0;
    return sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
  }
  std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> leaks_{0};
  std::atomic<int> scans_{0};
  std::thread thread_;
};

}  // namespace platform::git::testing
