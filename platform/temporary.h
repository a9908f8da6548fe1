// Errors that say whether the failure they describe is temporary (a time-out,
// a refused or reset connection) and so worth another attempt.
//
// An error type opts in by also deriving from TemporaryError:
//   class NetError final : public platform::ErrorImpl, public platform::TemporaryError {
//     bool Temporary() const override { return timeout_ || refused_; }
//   };
// Only the outermost error is asked (what it wraps is not); an error that
// wraps a temporary one and wants to be seen as such answers for its cause.
#pragma once

#include <optional>

#include "platform/error.h"

namespace platform {

class TemporaryError {
 public:
  virtual bool Temporary() const = 0;

 protected:
  ~TemporaryError() = default;
};

// What err itself declares, or nullopt when it declares nothing (or is empty).
inline std::optional<bool> DeclaredTemporary(const Error& err) {
  if (const auto* t = dynamic_cast<const TemporaryError*>(err.impl())) return t->Temporary();
  return std::nullopt;
}

}  // namespace platform
