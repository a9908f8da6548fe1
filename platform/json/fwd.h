// Forward declarations for headers that declare JSON forms of their records
// without pulling in the full binding.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

using Value = nlohmann::ordered_json;
class Encoder;
template <class C>
struct Fields;

}  // namespace platform::json
