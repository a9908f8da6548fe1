// Platform: the operating system and CPU an image is built for.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/fwd.h"

namespace quarrystack::image {

struct Platform {
  std::string architecture;
  std::string os;
  std::string os_version;
  std::vector<std::string> os_features;
  std::string variant;
  std::vector<std::string> features;

  // "os[/architecture][/variant][:osversion]"; empty when OS is empty.
  std::string String() const;
  // Same OS, Architecture, Variant and OSVersion, and the same OSFeatures and
  // Features ignoring order (an empty list equals an absent one).
  bool Equals(const Platform& other) const;
  // Whether this platform serves where spec is asked for: each non-empty
  // field of spec equals this one's, and every feature spec lists is here.
  bool Satisfies(const Platform& spec) const;


  friend bool operator==(const Platform&, const Platform&) = default;
};

const platform::json::Fields<Platform>& JsonFields(const Platform*);

}  // namespace quarrystack::image

template <>
struct fmt::formatter<quarrystack::image::Platform> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quarrystack::image::Platform& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
