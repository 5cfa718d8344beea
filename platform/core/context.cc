/*
 * Implements cancellation as a tree of shared states. Whether a context ends by its cancel
 * function, its parent or its deadline, the end goes through Finish, which keeps the first error,
 * wakes waiters and runs the callbacks. A child hangs on its parent as one of those callbacks, so
 * an end travels down the tree. Deadlines are noticed both by callers that poll and by one timer
 * thread. Links between states are weak, so a parent, a timer entry or a cancel function does not
 * keep a context alive.
 */
#include "platform/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace platform::core {

Error CanceledError() {
  static const Error kErr = Error::New("context canceled", ErrorKind::kCanceled);
  return kErr;
}

Error DeadlineExceededError() {
  static const Error kErr = Error::New("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return kErr;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  // The callback being run by Finish, so that unregistering it can wait for
  // it to return before its owner frees what it captured.
  std::optional<uint64_t> running_id;
  std::thread::id running_thread;
  Registration parent_registration;  // unregisters from the parent when this ends

  // Ends the context once; runs the callbacks one at a time outside the lock.
  void Finish(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      running_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    // Callbacks are taken one by one because the running one may unregister others, and run
    // without the lock because they may call back into this context.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running_id = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id.reset();
      }
      cv.notify_all();
    }
    // Removes the entry from the parent, which would otherwise pile up under a root that never
    // ends. WithCancel stores this handle only while done is false, so it is no longer written by
    // then.
    parent_registration.Reset();
  }

  // Unregisters a callback; when Finish is running it on another thread,
  // waits until it has returned. A callback may unregister itself.
  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    // running_id is cleared on this same thread after the callback returns, so a callback waiting
    // here for itself would never wake.
    if (running_thread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return running_id != id; });
  }

  // Ends the context when its deadline has passed; true when done.
  bool CheckDeadline() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    // Finish takes mu itself, so the lock has to be released first. If another thread ended the
    // context in between, the call does nothing.
    Finish(DeadlineExceededError());
    return true;
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Drops the callback held so far; otherwise it would stay registered with no handle left to
    // remove it.
    Reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  // A context that is gone took its callbacks with it. This can block while the callback runs on
  // another thread.
  if (auto ctx = state_->ctx.lock()) ctx->Unregister(state_->id);
  state_.reset();
}

namespace {

// One process-wide thread ends contexts whose deadline passed, so that OnDone
// callbacks fire on time even when nobody polls.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> state,
           std::function<void(const std::shared_ptr<Context::State>&)> fire) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(state), std::move(fire)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> state;
    std::function<void(const std::shared_ptr<Context::State>&)> fire;
    // Used through std::greater, this keeps the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() : thread_([this](std::stop_token st) { Run(st); }) {}

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, st, at, [&] { return !queue_.empty() && queue_.top().at < at; });
        continue;
      }
      Entry e = queue_.top();
      queue_.pop();
      // Callbacks run inside fire and may create a context with a deadline, which calls Add and
      // needs mu_.
      lock.unlock();
      if (auto s = e.state.lock()) e.fire(s);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  // Declared last, so the thread starts after the other members exist and is joined before they
  // are destroyed.
  std::jthread thread_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> kRoot = std::make_shared<State>();
  return Context(kRoot);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  Context child(state);
  // Registered after the child exists: a parent that already ended ends the
  // child at once.
  Registration reg = parent.OnDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
    auto s = weak.lock();
    auto p = parent_state.lock();
    if (!s) return;
    Error e;
    if (p) {
      std::lock_guard lock(p->mu);
      e = p->err;
    }
    s->Finish(e ? e : CanceledError());
  });
  {
    std::lock_guard lock(state->mu);
    // If the child has already ended, its Finish no longer waits for a handle, so reg stays local
    // and unregisters on return.
    if (!state->done) state->parent_registration = std::move(reg);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Finish(CanceledError());
  };
  return {std::move(child), std::move(cancel)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto result = WithCancel(parent);
  auto& state = result.ctx.state_;
  {
    std::lock_guard lock(state->mu);
    // An earlier inherited deadline needs no timer entry here, since the parent's end reaches this
    // child through its callback. With 1 s on the parent and 1 h asked for, 1 s stays.
    if (state->deadline && *state->deadline <= deadline) return result;
    state->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    state->Finish(DeadlineExceededError());
    return result;
  }
  DeadlineTimer::Get().Add(deadline, state,
                           [](const std::shared_ptr<State>& s) { s->CheckDeadline(); });
  return result;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// This may end the context on the spot and run its callbacks on the calling thread.
bool Context::Done() const { return state_->CheckDeadline(); }

Error Context::Err() const {
  state_->CheckDeadline();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  {
    std::unique_lock lock(state_->mu);
    // Waking at an earlier deadline lets the CheckDeadline call below end the context and return
    // true.
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->cv.wait_until(lock, until, [&] { return state_->done; });
    if (state_->done) return true;
  }
  return state_->CheckDeadline();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    // Finish sets done under the same lock, so a callback is either stored in time for its loop or
    // run below; none is lost.
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->ctx = state_;
      reg.state_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace platform::core
