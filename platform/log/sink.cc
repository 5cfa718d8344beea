/*
 * Sends finished log lines to a file descriptor or gathers them in memory, where a mutex lets
 * threads write and read at once.
 */
#include "platform/log/sink.h"

#include <unistd.h>

#include <cerrno>

#include "platform/core/strings.h"

namespace platform::log {
namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One write may take only part of the line, so the rest is tried again; EINTR means nothing
    // was written yet.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failing log stream
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = NewFdSink(STDERR_FILENO);
  return sink;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines = core::Split(text_, "\n");
  // The newline that ends the text would otherwise count as one more, empty line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

}  // namespace platform::log
