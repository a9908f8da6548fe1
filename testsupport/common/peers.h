// The Linux peers: Debian programs that tests cross-check with or run as
// servers (docker-registry, skopeo, umoci, nghttpd, htpasswd, GNU tar, gzip,
// zstd, sha256sum, Python's tarfile, /bin/sh and bash). A Windows build runs
// its tests under wine, where none of them is found; a test that needs one
// begins with PW_SKIP_WITHOUT_LINUX_PEERS(), which skips it there and says
// why. Whole files of such tests are named *peer_test.cc and are not built
// for Windows at all (see pw_folder_test).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testsupport/common/common.h"

#ifdef _WIN32
#define PW_SKIP_WITHOUT_LINUX_PEERS() \
  GTEST_SKIP() << "needs a Linux peer (docker-registry, skopeo, umoci, GNU tar, Python, a POSIX shell, ...)"
#else
#define PW_SKIP_WITHOUT_LINUX_PEERS() static_cast<void>(0)
#endif

// Creates a symbolic link at `link` holding `target` (testsupport::TrySymlink)
// or, on Windows, where that needs a privilege (and wine has no links at
// all), skips the test when it cannot. A failure on POSIX fails the test.
#ifdef _WIN32
#define PW_SYMLINK_OR_SKIP(target, link)                                            \
  do {                                                                              \
    if (auto pw_linked = ::testsupport::TrySymlink((target), (link)); !pw_linked) { \
      GTEST_SKIP() << "no symbolic links here: " << pw_linked.error().Message();    \
    }                                                                               \
  } while (0)
#else
#define PW_SYMLINK_OR_SKIP(target, link)                                            \
  do {                                                                              \
    if (auto pw_linked = ::testsupport::TrySymlink((target), (link)); !pw_linked) { \
      FAIL() << pw_linked.error().Message();                                        \
    }                                                                               \
  } while (0)
#endif

namespace testsupport {

// The skopeo the tests cross-check images with.
inline constexpr char kSkopeo[] = "/usr/bin/skopeo";

// Runs skopeo with `args` and gives what it wrote to its standard output.
// When it fails, the calling test gets a failed expectation with skopeo's
// message, and the result is "".
std::string Skopeo(std::vector<std::string> args);

// Skopeo's output read as JSON (null when skopeo failed; a discarded value
// when the output is not JSON).
nlohmann::json SkopeoJson(std::vector<std::string> args);

}  // namespace testsupport
