// Where log lines go. The logger hands each sink whole lines, one call per
// entry, one call at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own, retrying short writes.
std::shared_ptr<Sink> NewFdSink(int fd);
// Standard error.
std::shared_ptr<Sink> StderrSink();

// Keeps every line in memory; for tests of code that logs.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  // The lines written so far, without their line ends.
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace platform::log
