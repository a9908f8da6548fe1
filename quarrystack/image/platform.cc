/*
 * Implements Platform's JSON binding, its text form and two comparisons: Equals, an identity that
 * ignores the order of the feature lists, and Satisfies, a match against a requested spec in which
 * empty fields act as wildcards. The file-local helpers do the per-field and per-list work for
 * these two comparisons.
 */
#include "quarrystack/image/platform.h"

#include <algorithm>
#include <unordered_set>

#include "platform/json/bind.h"

namespace quarrystack::image {

namespace json = platform::json;

const json::Fields<Platform>& JsonFields(const Platform*) {
  // architecture and os are always written, even when empty; the other four keys are left out when
  // empty.
  static const json::Fields<Platform> f{"Platform",
                                        {
                                            json::Field("architecture", &Platform::architecture),
                                            json::Field("os", &Platform::os),
                                            json::Field("os.version", &Platform::os_version, json::OmitEmpty),
                                            json::Field("os.features", &Platform::os_features, json::OmitEmpty),
                                            json::Field("variant", &Platform::variant, json::OmitEmpty),
                                            json::Field("features", &Platform::features, json::OmitEmpty),
                                        }};
  return f;
}

std::string Platform::String() const {
  // An empty os yields "" even when other fields are set; otherwise os "linux", architecture "arm"
  // and variant "v7" give "linux/arm/v7", and features never appear.
  if (os.empty()) return "";
  std::string out = os;
  if (!architecture.empty()) out += "/" + architecture;
  if (!variant.empty()) out += "/" + variant;
  if (!os_version.empty()) out += ":" + os_version;
  return out;
}

namespace {

// Takes both lists by value so that sorting leaves the callers' lists alone; duplicates count, so
// {a,a} differs from {a}.
bool SameEntries(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool SatisfiesField(const std::string& have, const std::string& want) { return want.empty() || have == want; }

// Subset test: with have {b,a}, want {a} passes and want {c} fails; an empty want always passes,
// even against an empty have.
bool SatisfiesList(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  if (want.empty()) return true;
  std::unordered_set<std::string> set(have.begin(), have.end());
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return set.contains(w); });
}

}  // namespace

bool Platform::Equals(const Platform& o) const {
  return os == o.os && architecture == o.architecture && variant == o.variant && os_version == o.os_version &&
         SameEntries(os_features, o.os_features) && SameEntries(features, o.features);
}

bool Platform::Satisfies(const Platform& spec) const {
  return SatisfiesField(os, spec.os) && SatisfiesField(architecture, spec.architecture) &&
         SatisfiesField(variant, spec.variant) && SatisfiesField(os_version, spec.os_version) &&
         SatisfiesList(os_features, spec.os_features) && SatisfiesList(features, spec.features);
}

}  // namespace quarrystack::image
