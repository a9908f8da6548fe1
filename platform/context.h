// Cancellation contexts: a tree of cancellation scopes carrying a deadline,
// a cause and request-scoped values.
//
// A Context is cancelled explicitly through the CancelFunc that created it,
// when its parent is cancelled, or when its deadline passes. Deadlines are
// observed without a timer thread: Err(), Wait() and SleepFor() compare the
// clock with the effective deadline (the earliest of the chain). Code that
// blocks on something else (a socket, a pipe) polls Err() at a short interval
// or uses WaitFor().
//
// Safe for concurrent use.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform {

inline constexpr SentinelError ErrCanceled{"context canceled"};
inline constexpr SentinelError ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Cancels its context with the given cause (ErrCanceled when empty). Calling
// it again does nothing. It keeps the context alive.
using CancelFunc = std::function<void(Error cause)>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never cancelled, no deadline, no values.
  static ContextPtr Background();

  // Empty until the context is done, then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Empty until done; then the cause given to the cancel function (or Err()).
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* Value(const void* key) const;

  // Blocks until the context is done or `timeout` passes. Returns Err().
  Error WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done. Returns Err().
  Error Wait() const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Construction goes through the With* functions below. The deadline is
  // the earlier of the parent's and `deadline`.
  struct Private {};
  Context(Private, ContextPtr parent, bool cancellable, std::optional<Clock::time_point> deadline = std::nullopt,
          const void* key = nullptr, std::any value = {});

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);

  // A cancellable child of parent, registered with it.
  static std::pair<ContextPtr, CancelFunc> NewCancellable(const ContextPtr& parent,
                                                          std::optional<Clock::time_point> deadline);

  void Cancel(Error err, Error cause);
  void CheckDeadline() const;
  void AddChild(const std::shared_ptr<Context>& child);

  // Constant after construction.
  const ContextPtr parent_;
  const bool cancellable_;
  const std::optional<Clock::time_point> deadline_;
  const void* const key_;
  const std::any value_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  mutable Error err_;
  mutable Error cause_;
  mutable std::vector<std::weak_ptr<Context>> children_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

// Sleeps for d unless ctx is done first; returns ctx's error in that case.
Status SleepFor(const ContextPtr& ctx, Clock::duration d);

}  // namespace platform
