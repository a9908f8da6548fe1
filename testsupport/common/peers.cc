#include "testsupport/common/peers.h"

#include <nlohmann/json.hpp>

namespace testsupport {

std::string Skopeo(std::vector<std::string> args) {
  args.insert(args.begin(), kSkopeo);
  auto out = RunProgram(args);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : "";
}

nlohmann::json SkopeoJson(std::vector<std::string> args) {
  args.insert(args.begin(), kSkopeo);
  auto out = RunProgram(args);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
}

}  // namespace testsupport
