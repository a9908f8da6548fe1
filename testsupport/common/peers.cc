#include "testsupport/common/peers.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

// Skopeo's standard output; a failed expectation and nothing when it fails.
std::optional<std::string> RunSkopeo(std::vector<std::string> args) {
  args.insert(args.begin(), kSkopeo);
  auto out = RunProgram(args);
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::string Skopeo(std::vector<std::string> args) { return RunSkopeo(std::move(args)).value_or(""); }

nlohmann::json SkopeoJson(std::vector<std::string> args) {
  auto out = RunSkopeo(std::move(args));
  return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
}

}  // namespace testsupport
