// An unbuffered channel between two threads: a send waits until a receiver
// has taken the value. Both ends give up when their Context ends, so no
// thread stays blocked at shutdown; Close ends the stream for the receiver.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/context.h"

namespace platform::core {

template <typename T>
class Channel {
 public:
  // Hands `value` to a receiver. False when the context ended or the channel
  // was closed before a receiver took it.
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // One sender at a time owns the slot.
    cv_.wait(lock, [&] { return !slot_ || closed_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || ctx.Done(); });
    if (taken_ >= ticket) return true;
    slot_.reset();  // nobody took it
    cv_.notify_all();
    return false;
  }

  // The next value; nullopt once the channel is closed (and drained) or the
  // context ended.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_ || ctx.Done(); });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  // Ends the stream: receivers see nullopt once the pending value is taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace platform::core
