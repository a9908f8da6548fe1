// The steps of Append, over the sources of its files: the file system, and
// the standard input for the path "-". Tests give their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/io.h"
#include "quarrystack/image/image.h"
#include "quarrystack/image/layer.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/tarball/tarball.h"

namespace quarrystack::facade::internal {

// Where Append finds the content of its paths.
struct Sources {
  // Tells regular files from the rest, and opens both. Must outlive the
  // layers made from it (an archive layer opens its file on every read).
  platform::fs::FileSystem* fs = &platform::fs::Default();
  // Gives the stream for the path "-".
  std::function<std::unique_ptr<platform::io::ReadCloser>()> standard_input = platform::fs::StandardInput;
  // Digests already known of regular files, by path as given; may be null.
  const std::map<std::string, tarball::KnownDigests, std::less<>>* known = nullptr;
};

// Append, with its files read from sources.
platform::Result<std::shared_ptr<image::Image>> AppendFrom(std::shared_ptr<image::Image> base,
                                                           const std::vector<std::string>& paths,
                                                           const Sources& sources);

// Whether the image's configuration says the operating system "windows"
// (exactly). The configuration's error is returned.
platform::Result<bool> IsWindows(image::Image& img);

// The layer for a path: a streaming layer over StreamFile's stream when it
// gives one, otherwise an archive layer over the file; either with the
// given media type.
platform::Result<std::shared_ptr<image::Layer>> GetLayer(const std::string& path, const image::MediaType& media_type,
                                                         const Sources& sources);

// The stream for a path that can be read only once: standard input for
// "-", the opened file for anything that is not a regular file (following
// symbolic links); null for a regular file. Errors of examining or opening
// the path are returned.
platform::Result<std::unique_ptr<platform::io::ReadCloser>> StreamFile(const std::string& path,
                                                                       const Sources& sources);

}  // namespace quarrystack::facade::internal
