/*
 * Finds the project directory inside the image for an OSType. It reads the default base image's
 * configuration from the registry and maps the "os" it declares to a directory. An OSType other
 * than Linux or Win64 fails before any request is made.
 */
#include "container/destination.h"

#include "platform/io.h"
#include "quarrystack/facade/facade.h"
#include "quarrystack/image/config_file.h"
#include "uescanner/uescanner.h"

namespace container {

namespace facade = quarrystack::facade;
namespace image = quarrystack::image;
using platform::Result;
using platform::Unexpected;

Result<std::string> ProjectDirFor(std::string_view os_type) {
  std::string_view ref;
  image::Platform want;
  if (os_type == uescanner::kLinux) {
    ref = kLinuxBaseImage;
    want = {.architecture = "amd64", .os = "linux"};
  } else if (os_type == uescanner::kWin64) {
    ref = kWindowsBaseImage;
    want = {.architecture = "amd64", .os = "windows"};
  } else {
    return Unexpected(platform::Errorf("unhandled container OS: {}", os_type));
  }

  // The platform picks the linux/amd64 or windows/amd64 child when the reference names an index.
  const std::string raw = PW_TRY(facade::Config(ref, {.platform = want}));
  // An empty configuration is rejected here, before the decoder runs.
  if (raw.empty()) return Unexpected(platform::Error::New("config data from container is empty"));
  const image::ConfigFile config = PW_TRY(image::ParseConfigFile(*platform::io::BytesReader::View(raw)));
  if (config.os == "linux") return std::string(kLinuxProjectDir);
  if (config.os == "windows") return std::string(kWindowsProjectDir);
  return Unexpected(platform::Errorf("unhandled container OS: {}", config.os));
}

}  // namespace container
