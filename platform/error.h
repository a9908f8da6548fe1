// Errors as values.
//
// An Error is a cheap, immutable handle (a shared pointer) to an ErrorImpl.
// The default-constructed Error is "no error"; every function that can fail
// returns Result<T> (a must-use std::expected<T, Error>) whose error side is
// never empty.
//
// Wrapping: Wrap(cause, "context") gives an error whose message is
// "context: <cause message>" and whose Unwrap() is the cause, so that Is and
// As still find the inner error. Distinguished errors (ErrEOF, ErrBadName, ...)
// are SentinelError objects with static storage, compared by identity.
//
// Safe for concurrent use: Errors are immutable after construction.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace platform {

class Error;

// The behaviour of one error value. Subclass it for errors that carry data
// (then find them with As<T>), and override Unwrap to expose a cause.
class ErrorImpl {
 public:
  constexpr ErrorImpl() = default;
  ErrorImpl(const ErrorImpl&) = delete;
  ErrorImpl& operator=(const ErrorImpl&) = delete;

  virtual std::string Message() const = 0;
  // The wrapped cause, or the empty Error.
  virtual Error Unwrap() const;
  // Lets an error declare itself equal to a target it is not identical to.
  virtual bool Is(const Error& target) const;
  // The errors this one joins, for an error made of several (empty for the
  // others). Is and As search each of them, in order, after the error itself
  // and before its Unwrap chain. The span and the errors stay valid as long
  // as this error does.
  virtual std::span<const Error> Causes() const;

 protected:
  // Not virtual: implementations are owned only through shared pointers made
  // by Error::Make (which remember the concrete type) or have static storage,
  // and a trivial destructor keeps sentinels constant-initialised.
  ~ErrorImpl() = default;
};

// A distinguished error: define it once with static storage and compare by
// identity. Constant-initialised, so it is usable from any static initialiser.
//   inline constexpr platform::SentinelError ErrBadName{"bad name"};
class SentinelError final : public ErrorImpl {
 public:
  constexpr explicit SentinelError(const char* message) : message_(message) {}
  std::string Message() const override { return message_; }

 private:
  const char* message_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // Refers to a sentinel without owning it. Implicit, so a sentinel can be
  // returned or compared wherever an Error is expected.
  Error(const SentinelError& sentinel)  // NOLINT(google-explicit-constructor)
      : impl_(std::shared_ptr<const ErrorImpl>(), &sentinel) {}
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // An error with a fixed message and no cause.
  static Error New(std::string message);
  // An error of a custom type.
  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // The message; empty for no error.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }
  const ErrorImpl* impl() const { return impl_.get(); }

  // Identity: the same error value (or the same sentinel).
  bool SameAs(const Error& other) const { return impl_.get() == other.impl_.get(); }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Reports whether err, or any error it wraps or joins (Causes), is target
// (by identity, or by an ErrorImpl::Is override).
bool Is(const Error& err, const Error& target);

// Finds the first error of type T in err's chain, depth first through joined
// errors (Causes), or nullptr. The pointer lives as long as err does.
template <typename T>
const T* As(const Error& err) {
  for (Error cur = err; cur; cur = cur.Unwrap()) {
    if (const T* t = dynamic_cast<const T*>(cur.impl())) return t;
    for (const Error& cause : cur.impl()->Causes()) {
      if (const T* t = As<T>(cause)) return t;
    }
  }
  return nullptr;
}

// An error whose full message is `message` and whose cause is `cause`
// (the caller built the message around the cause's text).
Error WithCause(std::string message, Error cause);
// "context: cause".
Error Wrap(Error cause, std::string_view context);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}
// "formatted context: cause".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// The outcome of an operation that can fail: a value of T, or the Error.
// It is std::expected with one addition: it must be used. GCC 12 does not
// mark std::expected [[nodiscard]], so a dropped Status would compile
// silently; with this type, ignoring a result is a compile error unless the
// caller says so with IgnoreError().
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  // Drops the outcome on purpose: for failures that cannot be reported and
  // change nothing (closing a stream after another error, say).
  void IgnoreError() const {}
};
using Status = Result<void>;

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

// Converts a Result<void> into the empty-or-error form used by stream closes
// and callbacks.
inline Error ErrorOf(const Status& s) { return s ? Error() : s.error(); }

}  // namespace platform

// Evaluates a Result-returning expression; on error returns it from the
// enclosing function (which must return a Result), otherwise yields the value.
//   auto body = PW_TRY(ReadAll(r));
#define PW_TRY(expr)                                                       \
  ({                                                                       \
    auto pw_try_result_ = (expr);                                          \
    if (!pw_try_result_.has_value())                                       \
      return ::platform::Unexpected(std::move(pw_try_result_).error());    \
    std::move(pw_try_result_).value();                                     \
  })
