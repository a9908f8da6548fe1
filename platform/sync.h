// Small concurrency building blocks, written once and reused: a task group
// that keeps the first error and cancels the rest, and a bounded queue that
// can be closed.
//
// Both wait on a Context as well as on their own condition. A Context offers
// no callback when it is cancelled, so a wait that must also end with a
// context checks it every kContextPollInterval (see context.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

// How late a waiting BoundedQueue operation notices that its context is done.
inline constexpr std::chrono::milliseconds kContextPollInterval{10};

// Runs tasks, each on a thread of its own, as one piece of work: the first
// task to fail records its error and cancels the group's context, so that
// the others can give up early; Wait joins every task, cancels the context
// and gives that first error.
//
//   TaskGroup group(ctx);
//   for (auto& part : parts) group.Go([&] { return Upload(group.context(), part); });
//   PW_TRY(group.Wait());
//
// Go and Wait belong to the owning thread; context() may be used by any task.
// No task outlives the group: the destructor cancels the context and joins
// the tasks that Wait has not joined, so everything a task uses must be
// declared before the group (and so destroyed after it).
class TaskGroup {
 public:
  // The group's context is a cancellable child of parent: cancelling parent
  // cancels it too.
  explicit TaskGroup(const ContextPtr& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Cancelled by the first failure, by the parent, or by Wait.
  const ContextPtr& context() const { return ctx_; }

  // Starts task on a new thread. A failure that is the first one recorded
  // cancels context(). The context is not given the error as its cause: an
  // error can hold what holds the context (a failed request keeps its
  // context), and the two would then keep each other alive.
  // REQUIRES: Wait has not been called.
  void Go(std::function<Status()> task);

  // Joins every task, then cancels context() and gives the first failure
  // (none when every task succeeded).
  Status Wait();

 private:
  void Record(Error err);

  // Constant after construction.
  ContextPtr ctx_;
  CancelFunc cancel_;

  // Owning thread only.
  std::vector<std::thread> threads_;

  std::mutex mu_;
  // Guarded by mu_.
  Error first_;
};

// The error of a push onto a closed queue.
inline constexpr SentinelError ErrQueueClosed{"queue closed"};

// A first-in, first-out queue that holds at most `capacity` values. Push
// waits while it is full, Pop while it is empty; Close ends it: pushes are
// refused from then on, and pops take what is left, then learn the end.
// Safe for concurrent use by any number of producers and consumers.
template <class T>
class BoundedQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then adds value. Fails with ErrQueueClosed once the
  // queue is closed, or with ctx's error when ctx is done first (value is
  // dropped then).
  Status Push(T value, const ContextPtr& ctx = Context::Background()) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Unexpected(ErrQueueClosed);
      if (items_.size() < capacity_) break;
      if (Error err = ctx->Err()) return Unexpected(err);
      changed_.wait_for(lock, kContextPollInterval);
    }
    items_.push_back(std::move(value));
    changed_.notify_all();
    return Ok();
  }

  // Waits for a value and takes it. Gives nullopt once the queue is closed
  // and empty, or fails with ctx's error when ctx is done first.
  Result<std::optional<T>> Pop(const ContextPtr& ctx = Context::Background()) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) break;
      if (closed_) return std::optional<T>();
      if (Error err = ctx->Err()) return Unexpected(err);
      changed_.wait_for(lock, kContextPollInterval);
    }
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return value;
  }

  // Refuses further pushes and wakes every waiter. Closing again does nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  // Constant after construction.
  const size_t capacity_;

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace platform
