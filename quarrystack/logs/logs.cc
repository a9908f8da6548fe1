/*
 * Each sink is a function-local static Logger, built once on its first call. Its mutex guards the
 * attached writer, so attaching, detaching and writing never overlap.
 */
#include "quarrystack/logs/logs.h"

#include <string>

namespace quarrystack::logs {

void Logger::Print(std::string_view msg) {
  // The lock is held through the write, so once SetOutput(nullptr) returns, no Print is still
  // using the old writer.
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ == nullptr) return;
  std::string line(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  out_->Write(line).IgnoreError();
}

void Logger::SetOutput(platform::io::Writer* w) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = w;
}

bool Logger::Enabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_ != nullptr;
}

Logger& Warn() {
  static Logger l;
  return l;
}
Logger& Progress() {
  static Logger l;
  return l;
}
Logger& Debug() {
  static Logger l;
  return l;
}

}  // namespace quarrystack::logs
