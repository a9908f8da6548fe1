/*
 * Builds a new image from a base image plus one layer per path, where each path is either read
 * once as a stream or kept as an archive file that can be reopened. AppendFrom checks the base
 * before reading any path: it reads the OS from the base's configuration and its manifest media
 * type. It then picks one gzip layer media type for all new layers and asks GetLayer for each path
 * in order. GetLayer relies on StreamFile to tell one-shot inputs from regular files. On a Windows
 * base, each layer is replaced by the result of windows::Windows, and the list goes to
 * mutate::AppendLayers in path order.
 */
#include "quarrystack/facade/internal/append.h"

#include "platform/text/text.h"
#include "quarrystack/mutate/mutate.h"
#include "quarrystack/stream/stream.h"
#include "quarrystack/tarball/tarball.h"
#include "quarrystack/windows/windows.h"

namespace quarrystack::facade::internal {

namespace fs = platform::fs;
namespace io = platform::io;
using platform::Error;
using platform::Result;
using platform::Unexpected;

Result<std::shared_ptr<image::Image>> AppendFrom(std::shared_ptr<image::Image> base,
                                                 const std::vector<std::string>& paths, const Sources& sources) {
  if (base == nullptr) return Unexpected(Error::New("invalid argument: base"));
  auto windows = IsWindows(*base);
  if (!windows) return Unexpected(platform::Wrap(windows.error(), "getting base image"));
  auto base_type = base->MediaType();
  if (!base_type) return Unexpected(platform::Wrap(base_type.error(), "getting base image media type"));
  // An OCI manifest base gets OCI gzip layers; any other manifest type gets Docker gzip layers, so
  // the new layers follow the base's manifest format.
  const image::MediaType layer_type = *base_type == image::kOCIManifest ? image::kOCIGzipLayer : image::kDockerGzipLayer;

  std::vector<std::shared_ptr<image::Layer>> layers;
  for (const std::string& path : paths) {
    auto layer = GetLayer(path, layer_type, sources);
    // The first failing path ends the call, and no image is returned with only some of the layers.
    if (!layer) return Unexpected(platform::Wrapf(layer.error(), "reading layer {}", platform::text::Quote(path)));
    if (!*windows) {
      layers.push_back(std::move(*layer));
      continue;
    }
    auto converted = windows::Windows(std::move(*layer));
    if (!converted) {
      return Unexpected(platform::Wrapf(converted.error(), "converting {} for Windows", platform::text::Quote(path)));
    }
    layers.push_back(std::move(*converted));
  }
  return mutate::AppendLayers(std::move(base), std::move(layers));
}

Result<bool> IsWindows(image::Image& img) {
  image::ConfigFile config = PW_TRY(img.ConfigFile());
  // The comparison is case-sensitive, so "Windows" gives false.
  return config.os == "windows";
}

Result<std::shared_ptr<image::Layer>> GetLayer(const std::string& path, const image::MediaType& media_type,
                                               const Sources& sources) {
  std::unique_ptr<io::ReadCloser> once = PW_TRY(StreamFile(path, sources));
  if (once != nullptr) {
    return std::shared_ptr<image::Layer>(stream::NewLayer(std::move(once), {.media_type = media_type}));
  }
  fs::FileSystem* files = sources.fs;
  // The lambda copies path and the fs pointer, so reopening later needs the file system to still
  // live, but not the Sources record itself.
  io::Opener opener = [files, path]() -> Result<std::unique_ptr<io::ReadCloser>> {
    return std::unique_ptr<io::ReadCloser>(PW_TRY(files->Open(path)));
  };
  tarball::LayerOptions options{.media_type = media_type, .open_at = tarball::FileOpenerAt(*files, path)};
  if (sources.known != nullptr) {
    // The lookup uses the path exactly as given, so "./a.tar" and "a.tar" are different keys; a
    // path not found leaves options.known at its default.
    if (auto it = sources.known->find(path); it != sources.known->end()) options.known = it->second;
  }
  return tarball::LayerFromOpener(std::move(opener), std::move(options));
}

Result<std::unique_ptr<io::ReadCloser>> StreamFile(const std::string& path, const Sources& sources) {
  // Standard input is returned without a Stat, so "-" never reaches the file system.
  if (path == "-") return sources.standard_input();
  const fs::FileInfo info = PW_TRY(sources.fs->Stat(path));
  // An empty pointer signals a regular file: GetLayer then builds a layer that reopens the file
  // instead of consuming a stream.
  if (info.IsRegular()) return std::unique_ptr<io::ReadCloser>();
  return std::unique_ptr<io::ReadCloser>(PW_TRY(sources.fs->Open(path)));
}

}  // namespace quarrystack::facade::internal
