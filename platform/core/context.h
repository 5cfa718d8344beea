// Context carries cancellation and a deadline through a call tree. Children
// end when their parent ends. Its errors read "context canceled" and
// "context deadline exceeded".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/core/error.h"

namespace platform::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Success while running; "context canceled" (kCanceled) or
  // "context deadline exceeded" (kDeadlineExceeded) once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or `d` has passed. Returns true when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until done.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it
  // already has). The returned handle unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// The standard errors, testable with Error::Is(kind).
Error CanceledError();
Error DeadlineExceededError();

}  // namespace platform::core
