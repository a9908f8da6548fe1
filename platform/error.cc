/*
 * Provides the two built-in error kinds, a plain message and a message with a cause, plus the
 * chain search behind Is. Is walks the Unwrap chain; each link is compared by identity or by its
 * own Is override, and then every joined cause is searched recursively before moving on.
 */
#include "platform/error.h"

namespace platform {
namespace {

class MessageError final : public ErrorImpl {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error ErrorImpl::Unwrap() const { return Error(); }
bool ErrorImpl::Is(const Error&) const { return false; }
std::span<const Error> ErrorImpl::Causes() const { return {}; }

Error Error::New(std::string message) { return Make<MessageError>(std::move(message)); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, so Is(Error(), Error()) is true and any real error
  // tested against an empty target is false.
  if (!target) return !err;
  for (Error cur = err; cur; cur = cur.Unwrap()) {
    if (cur.SameAs(target) || cur.impl()->Is(target)) return true;
    for (const Error& cause : cur.impl()->Causes()) {
      if (Is(cause, target)) return true;
    }
  }
  return false;
}

Error WithCause(std::string message, Error cause) {
  return Error::Make<WrappedError>(std::move(message), std::move(cause));
}

Error Wrap(Error cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  // Wrap(kErrThing, "reading layer") gives the message "reading layer: thing", with the sentinel
  // kept as the cause.
  message += cause.Message();
  return WithCause(std::move(message), std::move(cause));
}

}  // namespace platform
