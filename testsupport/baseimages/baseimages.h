// Small stand-ins for the maker's base images, built with independent tools
// (umoci makes an OCI layout; skopeo pushes it) and pushed into a running
// registry fixture.
//
//   auto reg = registry::Registry::Start();
//   ASSERT_TRUE(baseimages::Push(**reg));
//   // reg now serves vantorel/quorvane-base:linux, :windows and :multi
//
// The images (one OCI layout with three tags):
// - "linux": os "linux", architecture "amd64", two layers: the first holds
//   the executable kEntrypointPath, the second kReleasePath. Its
//   configuration sets Entrypoint, Cmd, Env and WorkingDir to the kLinux*
//   values below.
// - "windows": os "windows", architecture "amd64", os.version
//   kWindowsOsVersion, one layer holding kWindowsFilePath (not in the
//   Windows layer layout); Cmd, Env and WorkingDir set to the kWindows*
//   values.
// - "multi": an image index whose children are the two images above, with
//   the platforms linux/amd64 and windows/amd64 (with its os.version).
//
// Build runs once per process (the first caller builds, later callers get
// the same layout); the layout lives in a temporary folder that is removed
// when the process exits. Safe for concurrent use. Linux only; needs
// /usr/bin/umoci and /usr/bin/skopeo.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "testsupport/registry/registry.h"

namespace testsupport::baseimages {

inline constexpr std::string_view kRepository = "vantorel/quorvane-base";
inline constexpr std::string_view kLinuxTag = "linux";
inline constexpr std::string_view kWindowsTag = "windows";
inline constexpr std::string_view kMultiTag = "multi";

inline constexpr std::string_view kEntrypointPath = "/usr/bin/entrypoint.sh";
inline constexpr std::string_view kEntrypointScript = "#!/bin/sh\nexec \"$@\"\n";
inline constexpr std::string_view kReleasePath = "/etc/quorvane-release";
inline constexpr std::array<std::string_view, 1> kLinuxEntrypoint = {"/usr/bin/entrypoint.sh"};
inline constexpr std::array<std::string_view, 1> kLinuxCmd = {"--pixel-streaming"};
inline constexpr std::array<std::string_view, 2> kLinuxEnv = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "QUORVANE_BASE=linux"};
inline constexpr std::string_view kLinuxWorkingDir = "/home/quorvane";

inline constexpr std::string_view kWindowsOsVersion = "10.0.17763.1234";
inline constexpr std::string_view kWindowsFilePath = "/Files/quorvane.txt";
inline constexpr std::array<std::string_view, 3> kWindowsCmd = {"cmd", "/S", "/C"};
inline constexpr std::array<std::string_view, 1> kWindowsEnv = {"QUORVANE_BASE=windows"};
inline constexpr std::string_view kWindowsWorkingDir = "C:\\UE";

// The layout and the digests of its documents, as umoci (and this fixture)
// wrote them. Pushing with Format::kOci keeps these digests; kDocker
// converts the documents and so changes them.
struct Built {
  std::string layout;          // OCI layout folder, tags "linux", "windows", "multi"
  std::string linux_manifest;  // "sha256:..."
  std::string windows_manifest;
  std::string index;
};

// Builds the layout on first use; later calls return the same one.
platform::Result<Built> Build();

// The media types the pushed documents have.
enum class Format {
  kOci,     // as built: OCI manifests and index
  kDocker,  // converted by skopeo: Docker manifests (v2 schema 2) and manifest list
};

struct PushOptions {
  std::string repository = std::string(kRepository);
  Format format = Format::kOci;
  // Which tags to push; "multi" is copied with all its children.
  std::vector<std::string> tags = {std::string(kLinuxTag), std::string(kWindowsTag), std::string(kMultiTag)};
  // A folder of CA certificates ("*.crt") for skopeo's --dest-cert-dir;
  // empty: no verification (and plain http where the registry has no TLS).
  std::string cert_dir;
  // Credentials for the registry (or its token service), when not empty.
  std::string username;
  std::string password;
  // "NAME=value" entries added to skopeo's environment (a proxy, say).
  std::vector<std::string> env;
};

// Pushes the images to the registry at host ("127.0.0.1:PORT") as
// host/<repository>:<tag>.
platform::Status Push(const std::string& host, const PushOptions& options = {});
// The same for a registry fixture.
platform::Status Push(const registry::Registry& registry, const PushOptions& options = {});

}  // namespace testsupport::baseimages
