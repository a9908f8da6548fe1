// Append: the media type of the appended layers, the Windows conversion,
// and what each kind of path becomes.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/tar/tar.h"
#include "platform/text/text.h"
#include "quarrystack/facade/facade.h"
#include "quarrystack/facade/internal/append.h"
#include "quarrystack/image/config_file.h"
#include "quarrystack/image/media_type.h"
#include "quarrystack/partial/partial.h"
#include "quarrystack/stream/stream.h"
#include "testsupport/common/common.h"
#include "testsupport/images/images.h"

namespace quarrystack::facade {
namespace {

namespace io = platform::io;
using testsupport::TempDir;
using testsupport::images::Sha256Of;
using testsupport::images::TarWithFile;

// A base image without layers, of the given manifest type and operating
// system ("" leaves the configuration without one).
std::shared_ptr<image::Image> Base(const image::MediaType& manifest_type, const std::string& os,
                                   std::shared_ptr<testsupport::images::MemoryCompressedImage> core = nullptr) {
  // Taking a shared core lets a test pass a subclass, such as one whose MediaType fails, and still
  // get the configuration and manifest set below.
  if (core == nullptr) core = std::make_shared<testsupport::images::MemoryCompressedImage>();
  image::ConfigFile cf;
  cf.architecture = "amd64";
  cf.os = os;
  cf.root_fs.type = "layers";
  // emplace turns diff_ids into an empty list instead of leaving it unset, so the base has a root
  // filesystem with zero layers.
  cf.root_fs.diff_ids.emplace();
  core->raw_config = *platform::json::Marshal(cf);
  // The config descriptor's size and digest are taken from the marshalled bytes, so the manifest
  // matches its configuration blob.
  image::Manifest m{.schema_version = 2,
                    .media_type = manifest_type,
                    .config = {.media_type = image::kOCIConfig,
                               .size = static_cast<int64_t>(core->raw_config.size()),
                               .digest = Sha256Of(core->raw_config)},
                    .layers = std::vector<image::Descriptor>{}};
  core->raw_manifest = *platform::json::Marshal(m);
  core->media_type = manifest_type;
  return partial::CompressedToImage(core);
}

// Returns null when listing the layers fails, which also fails an expectation. An empty list gives
// null too, and callers catch that with ASSERT_NE.
std::shared_ptr<image::Layer> LastLayer(const std::shared_ptr<image::Image>& img) {
  auto layers = img->Layers();
  EXPECT_TRUE(layers) << layers.error().Message();
  return layers && !layers->empty() ? layers->back() : nullptr;
}

// The entry names of the layer's tar stream.
std::vector<std::string> Names(image::Layer& layer) {
  // Reads the uncompressed tar stream to its end. The end must come as ErrEOF; any other error
  // fails the test and stops the listing early.
  auto rc = layer.Uncompressed();
  EXPECT_TRUE(rc) << rc.error().Message();
  if (!rc) return {};
  platform::tar::Reader tr(**rc);
  std::vector<std::string> names;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      EXPECT_TRUE(platform::Is(h.error(), io::ErrEOF)) << h.error().Message();
      break;
    }
    names.push_back(h->name);
  }
  (*rc)->Close().IgnoreError();
  return names;
}

TEST(AppendTest, LayersMatchTheBaseManifestAndAreConvertedForWindows) {
  TempDir dir;
  const std::string plain = dir.Join("plain.tar");
  const std::string laid_out = dir.Join("laid-out.tar");
  testsupport::WriteFile(plain, TarWithFile("app/run", "run"));
  testsupport::WriteFile(laid_out, TarWithFile("Files/app.exe", "exe"));
  struct Case {
    const char* name;
    image::MediaType manifest_type;
    std::string os;
    std::string path;
    image::MediaType want_type;
    std::vector<std::string> want_names;
  };
  // For a converted layer, want_names show the Windows layout: Files and Hives come first, and
  // each original entry moves under Files. laid_out already starts with Files/, so on a Windows
  // base it is left as it is and keeps the OCI layer type.
  const std::vector<Case> cases = {
      {"OCI base", image::kOCIManifest, "linux", plain, image::kOCIGzipLayer, {"app/run"}},
      {"Docker base", image::kDockerManifestV2, "linux", plain, image::kDockerGzipLayer, {"app/run"}},
      {"no operating system", image::kOCIManifest, "", plain, image::kOCIGzipLayer, {"app/run"}},
      {"\"Windows\" is not \"windows\"", image::kOCIManifest, "Windows", plain, image::kOCIGzipLayer, {"app/run"}},
      // A converted layer is a new Docker layer, whatever the base's manifest.
      {"Windows base", image::kOCIManifest, "windows", plain, image::kDockerGzipLayer,
       {"Files", "Hives", "Files/app/run"}},
      {"Windows base, layer already laid out", image::kOCIManifest, "windows", laid_out, image::kOCIGzipLayer,
       {"Files/app.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh base, so no layer appended in one case can show up in the next.
    auto img = Append(Base(c.manifest_type, c.os), {c.path});
    ASSERT_TRUE(img) << img.error().Message();
    auto layer = LastLayer(*img);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(*layer->MediaType(), c.want_type);
    EXPECT_EQ(Names(*layer), c.want_names);
    auto manifest = (*img)->Manifest();
    ASSERT_TRUE(manifest) << manifest.error().Message();
    // The manifest keeps the base's own type even when a converted layer of kDockerGzipLayer sits
    // on an OCI manifest.
    EXPECT_EQ(manifest->media_type, c.manifest_type);
    EXPECT_EQ(manifest->layers->back().media_type, c.want_type);
  }
}

TEST(AppendTest, StandardInputAndWhatIsNoRegularFileBecomeStreamingLayers) {
  TempDir dir;
  const std::string tar = TarWithFile("streamed", std::string(70000, 's'));
  const std::string file = dir.Join("layer.tar");
  testsupport::WriteFile(file, tar);
#ifdef _WIN32
  const std::string fifo;  // named pipes are not files on Windows
#else
  const std::string fifo = dir.Join("layer.fifo");
  // mkfifo makes a path that exists but is not a regular file, which Append must turn into a
  // streaming layer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif

  internal::Sources sources;
  // AppendFrom calls this for the path "-" instead of reading the process's real standard input.
  // Each call returns a new reader over the same tar.
  sources.standard_input = [&] { return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(tar)); };
  struct Case {
    const char* name;
    std::string path;
    bool streaming;
  };
  std::vector<Case> cases = {
      {"standard input", "-", true},
      {"regular file", file, false},
  };
  if (!fifo.empty()) cases.push_back({"named pipe", fifo, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pipe's writer; opening the pipe for reading waits for it.
    std::thread writer;
#ifndef _WIN32
    if (c.path == fifo) {
      writer = std::thread([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writes the whole tar in one call; closing the descriptor afterwards is what ends the
        // reader's stream.
        EXPECT_EQ(write(fd, tar.data(), tar.size()), static_cast<ssize_t>(tar.size()));
        close(fd);
      });
    }
#endif
    auto img = internal::AppendFrom(Base(image::kDockerManifestV2, "linux"), {c.path}, sources);
    ASSERT_TRUE(img) << img.error().Message();
    auto layer = LastLayer(*img);
    ASSERT_NE(layer, nullptr);
    // Only the standard input and pipe cases may give a stream::Layer; the regular file must give
    // some other layer type.
    EXPECT_EQ(dynamic_cast<stream::Layer*>(layer.get()) != nullptr, c.streaming);
    EXPECT_EQ(*layer->MediaType(), image::kDockerGzipLayer);
    // A streaming layer learns its values from reading its blob once.
    auto blob = layer->Compressed();
    ASSERT_TRUE(blob) << blob.error().Message();
    ASSERT_TRUE(io::ReadAll(**blob));
    ASSERT_TRUE((*blob)->Close());
    // Joined only after the blob has been read through, because the write of more than 70000 bytes
    // can block until the reader drains the pipe.
    if (writer.joinable()) writer.join();
    // The diff ID is the SHA-256 of the uncompressed tar, so every kind of path must give
    // Sha256Of(tar).
    auto diff_id = layer->DiffID();
    ASSERT_TRUE(diff_id) << diff_id.error().Message();
    EXPECT_EQ(*diff_id, Sha256Of(tar));
  }
}

TEST(AppendTest, KnownDigestsAreTakenWithoutReadingTheFile) {
  TempDir dir;
  const std::string tar = TarWithFile("app", "bytes");
  const std::string file = dir.Join("layer.tar");
  testsupport::WriteFile(file, tar);
  // Values no reading of the file could give: the layer must take them as
  // handed over, for the path as given, and compute the others' own.
  const tarball::KnownDigests known{.digest = Sha256Of("not the blob"), .diff_id = Sha256Of("not the tar"), .size = 7};
  const std::string other = dir.Join("other.tar");
  testsupport::WriteFile(other, tar);
  // Only file has known digests. other holds the same tar but none, so its values must come from
  // reading it.
  auto img = Append(Base(image::kOCIManifest, "linux"), {file, other}, {{file, known}});
  ASSERT_TRUE(img) << img.error().Message();
  auto layers = (*img)->Layers();
  ASSERT_TRUE(layers) << layers.error().Message();
  // The base has no layers, so the second to last layer is the one appended from file.
  const auto& given = (*layers)[layers->size() - 2];
  EXPECT_EQ(*given->Digest(), known.digest);
  EXPECT_EQ(*given->DiffID(), known.diff_id);
  // 7 is not the file's real size, which proves the size was taken as given, not measured.
  EXPECT_EQ(*given->Size(), 7);
  const auto& computed = layers->back();
  // It equals the real tar's digest, so file's known values did not carry over to other even
  // though the bytes are identical.
  EXPECT_EQ(*computed->DiffID(), Sha256Of(tar));
}

TEST(AppendTest, FailuresNameTheirStep) {
  TempDir dir;
  const std::string not_a_tar = dir.Join("not-a-tar");
  testsupport::WriteFile(not_a_tar, std::string(1000, 'x'));
  const std::string missing = dir.Join("missing.tar");

  // Overrides only MediaType, so reading the configuration succeeds and the failure comes at the
  // next step.
  struct NoMediaType : testsupport::images::MemoryCompressedImage {
    platform::Result<image::MediaType> MediaType() override {
      return platform::Unexpected(platform::Error::New("no media type"));
    }
  };
  auto no_config = std::make_shared<testsupport::images::MemoryCompressedImage>();
  // Configuration bytes that are not JSON make the first step, reading the base's configuration,
  // fail.
  no_config->raw_config = "not json";
  struct Case {
    const char* name;
    std::shared_ptr<image::Image> base;
    std::string path;
    std::string want_prefix;
  };
  // Each case fails at a later step than the one before, so the prefix shows where Append stopped.
  // Paths appear quoted exactly as given. In the last case, 1000 bytes of 'x' are not a tar, so
  // the Windows conversion fails while reading the file.
  const std::vector<Case> cases = {
      {"no base", nullptr, missing, "invalid argument: base"},
      {"configuration unreadable", partial::CompressedToImage(no_config), missing, "getting base image: "},
      {"media type unknown", Base(image::kOCIManifest, "linux", std::make_shared<NoMediaType>()), missing,
       "getting base image media type: no media type"},
      {"missing file", Base(image::kOCIManifest, "linux"), missing,
       "reading layer " + platform::text::Quote(missing) + ": "},
      {"conversion fails", Base(image::kOCIManifest, "windows"), not_a_tar,
       "converting " + platform::text::Quote(not_a_tar) + " for Windows: reading layer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = Append(c.base, {c.path});
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().Message().starts_with(c.want_prefix)) << img.error().Message();
  }
  auto not_found = Append(Base(image::kOCIManifest, "linux"), {missing});
  ASSERT_FALSE(not_found);
  // The added prefix keeps the cause, so the missing file's not-exist error can still be found
  // beneath it.
  EXPECT_TRUE(platform::fs::IsNotExist(not_found.error()));

  // No paths: the base itself.
  auto base = Base(image::kOCIManifest, "linux");
  auto same = Append(base, {});
  ASSERT_TRUE(same) << same.error().Message();
  // With no paths, Append returns the very same base pointer, not a new image.
  EXPECT_EQ(*same, base);
}

}  // namespace
}  // namespace quarrystack::facade
