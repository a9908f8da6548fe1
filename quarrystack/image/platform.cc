#include "quarrystack/image/platform.h"

#include <algorithm>
#include <unordered_set>

#include "platform/json/bind.h"

namespace quarrystack::image {

namespace json = platform::json;

const json::Fields<Platform>& JsonFields(const Platform*) {
  static const json::Fields<Platform> f{"Platform",
                                        {
                                            json::Field("architecture", &Platform::Architecture),
                                            json::Field("os", &Platform::OS),
                                            json::Field("os.version", &Platform::OSVersion, json::OmitEmpty),
                                            json::Field("os.features", &Platform::OSFeatures, json::OmitEmpty),
                                            json::Field("variant", &Platform::Variant, json::OmitEmpty),
                                            json::Field("features", &Platform::Features, json::OmitEmpty),
                                        }};
  return f;
}

std::string Platform::String() const {
  if (OS.empty()) return "";
  std::string out = OS;
  if (!Architecture.empty()) out += "/" + Architecture;
  if (!Variant.empty()) out += "/" + Variant;
  if (!OSVersion.empty()) out += ":" + OSVersion;
  return out;
}

namespace {

bool SameEntries(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool SatisfiesField(const std::string& have, const std::string& want) { return want.empty() || have == want; }

bool SatisfiesList(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  if (want.empty()) return true;
  std::unordered_set<std::string> set(have.begin(), have.end());
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return set.contains(w); });
}

}  // namespace

bool Platform::Equals(const Platform& o) const {
  return OS == o.OS && Architecture == o.Architecture && Variant == o.Variant && OSVersion == o.OSVersion &&
         SameEntries(OSFeatures, o.OSFeatures) && SameEntries(Features, o.Features);
}

bool Platform::Satisfies(const Platform& spec) const {
  return SatisfiesField(OS, spec.OS) && SatisfiesField(Architecture, spec.Architecture) &&
         SatisfiesField(Variant, spec.Variant) && SatisfiesField(OSVersion, spec.OSVersion) &&
         SatisfiesList(OSFeatures, spec.OSFeatures) && SatisfiesList(Features, spec.Features);
}

}  // namespace quarrystack::image
