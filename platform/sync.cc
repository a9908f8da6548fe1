/*
 * Implements TaskGroup: each Go starts a thread whose failure goes to Record, which keeps only the
 * first error under mu_ and cancels the shared context.
 */
#include "platform/sync.h"

namespace platform {

TaskGroup::TaskGroup(const ContextPtr& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() {
  cancel_(Error());
  for (std::thread& t : threads_) t.join();
}

void TaskGroup::Go(std::function<Status()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Status done = task();
    if (!done) Record(done.error());
  });
}

void TaskGroup::Record(Error err) {
  {
    std::lock_guard lock(mu_);
    if (first_) return;
    first_ = std::move(err);
  }
  cancel_(Error());
}

Status TaskGroup::Wait() {
  for (std::thread& t : threads_) t.join();
  // Cleared so the destructor does not join these threads a second time.
  threads_.clear();
  cancel_(Error());
  std::lock_guard lock(mu_);
  if (first_) return Unexpected(first_);
  return Ok();
}

}  // namespace platform
