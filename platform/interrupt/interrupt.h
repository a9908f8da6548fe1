// The user's request to stop a running command (Ctrl-C: SIGINT on POSIX
// hosts; the console's Ctrl-C and Ctrl-Break events on Windows), turned into
// the cancellation of a context, so that work in flight (HTTP transfers,
// upload tasks) ends through the ordinary error paths and every thread is
// joined before the process exits.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"

namespace platform::interrupt {

// The cause of a context cancelled by an interrupt.
inline constexpr SentinelError ErrInterrupted{"interrupted"};

// While a Watch lives, the first interrupt cancels context() (with the
// cause ErrInterrupted) instead of ending the process; a second interrupt
// ends the process as the host does by default, for a user who does not
// want to wait. The destructor restores the earlier handling and joins the
// Watch's thread.
//
// At most one Watch may live at a time in a process. Interrupted() and
// context() are safe for concurrent use.
class Watch {
 public:
  // Fails with the host's error when the handler cannot be installed.
  static Result<std::unique_ptr<Watch>> Start(const ContextPtr& parent);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Cancelled by the first interrupt (or when parent is).
  const ContextPtr& context() const { return ctx_; }
  // Whether an interrupt has arrived.
  bool Interrupted() const { return interrupted_.load(); }

 private:
  struct Host;
  Watch() = default;

  // Constant after Start.
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Host> host_;

  // Set by the Watch's thread, read by anyone.
  std::atomic<bool> interrupted_{false};
  std::thread thread_;
};

}  // namespace platform::interrupt
