#include "platform/context.h"

#include <algorithm>

namespace platform {

namespace {

std::optional<Clock::time_point> Earlier(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  std::optional<Clock::time_point> inherited = parent ? parent->Deadline() : std::nullopt;
  if (!inherited) return deadline;
  if (!deadline) return inherited;
  return std::min(*inherited, *deadline);
}

}  // namespace

Context::Context(Private, ContextPtr parent, bool cancellable, std::optional<Clock::time_point> deadline,
                 const void* key, std::any value)
    : parent_(std::move(parent)),
      cancellable_(cancellable),
      deadline_(Earlier(parent_, deadline)),
      key_(key),
      value_(std::move(value)) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(Private{}, nullptr, false);
  return background;
}

void Context::CheckDeadline() const {
  if (!deadline_ || Clock::now() < *deadline_) return;
  const_cast<Context*>(this)->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
}

Error Context::Err() const {
  // A value-only context is done exactly when its parent is.
  if (!cancellable_) return parent_ ? parent_->Err() : Error();
  CheckDeadline();
  std::lock_guard lock(mu_);
  return err_;
}

Error Context::Cause() const {
  if (!cancellable_) return parent_ ? parent_->Cause() : Error();
  CheckDeadline();
  std::lock_guard lock(mu_);
  return cause_;
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ == key && c->key_ != nullptr) return &c->value_;
  }
  return nullptr;
}

Error Context::WaitFor(Clock::duration timeout) const {
  const Context* c = this;
  while (!c->cancellable_ && c->parent_) c = c->parent_.get();
  if (!c->cancellable_) {
    // Background can never be cancelled: just wait out the timeout.
    std::this_thread::sleep_for(timeout);
    return Error();
  }
  auto until = Clock::now() + timeout;
  if (c->deadline_) until = std::min(until, *c->deadline_);
  {
    std::unique_lock lock(c->mu_);
    c->cv_.wait_until(lock, until, [c] { return static_cast<bool>(c->err_); });
  }
  return Err();
}

Error Context::Wait() const {
  for (;;) {
    if (Error err = WaitFor(std::chrono::hours(24))) return err;
  }
}

void Context::AddChild(const std::shared_ptr<Context>& child) {
  // Walk up to the nearest cancellable ancestor: value-only contexts pass
  // cancellation through.
  Context* c = this;
  while (!c->cancellable_ && c->parent_) c = c->parent_.get();
  if (!c->cancellable_) return;  // Background
  Error parent_err, parent_cause;
  {
    std::lock_guard lock(c->mu_);
    if (!c->err_) {
      auto& kids = c->children_;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      kids.push_back(child);
      return;
    }
    parent_err = c->err_;
    parent_cause = c->cause_;
  }
  child->Cancel(parent_err, parent_cause);
}

void Context::Cancel(Error err, Error cause) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    children.swap(children_);
  }
  cv_.notify_all();
  for (auto& w : children) {
    if (auto child = w.lock()) child->Cancel(err_, cause_);
  }
}

std::pair<ContextPtr, CancelFunc> Context::NewCancellable(const ContextPtr& parent,
                                                          std::optional<Clock::time_point> deadline) {
  auto ctx = std::make_shared<Context>(Private{}, parent, true, deadline);
  parent->AddChild(ctx);
  CancelFunc cancel = [ctx](Error cause) { ctx->Cancel(ErrCanceled, std::move(cause)); };
  return {ctx, std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return Context::NewCancellable(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return Context::NewCancellable(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  return std::make_shared<Context>(Context::Private{}, parent, false, std::nullopt, key, std::move(value));
}

Status SleepFor(const ContextPtr& ctx, Clock::duration d) {
  if (Error err = ctx->WaitFor(d)) return Unexpected(err);
  return Ok();
}

}  // namespace platform
