/*
 * Runs the close action at most once and makes every later Close return success.
 */
#include "quarrystack/internal/and/and.h"

namespace quarrystack::internal::and_ {

platform::Status ReadCloser::Close() {
  if (closed_) return platform::Ok();
  // Set before the action runs, so even a failed close is not retried by a second call.
  closed_ = true;
  if (!close_func_) return platform::Ok();
  return close_func_();
}

}  // namespace quarrystack::internal::and_
