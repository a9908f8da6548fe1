#include "quarrystack/windows/windows.h"

#include "platform/path/path.h"
#include "platform/tar/tar.h"
#include "platform/io.h"
#include "quarrystack/compression/gzip.h"
#include "quarrystack/tarball/tarball.h"

namespace quarrystack::windows {

namespace io = platform::io;
namespace tar = platform::tar;
using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

// The context, ": ", the cause's message; the cause stays reachable
// through Is and As.
Error Wrapw(std::string_view context, Error cause) {
  return platform::WithCause(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace

Result<std::shared_ptr<image::Layer>> Windows(std::shared_ptr<image::Layer> layer) {
  bool pullable = PW_TRY(CheckLayerWindowsPullable(*layer));
  if (pullable) return layer;
  return CreateWindowsLayerFromTarball(std::move(layer));
}

Result<bool> CheckLayerWindowsPullable(image::Layer& layer) {
  auto rc = layer.Uncompressed();
  if (!rc) return Unexpected(Wrapw("getting layer", rc.error()));
  std::unique_ptr<io::ReadCloser> stream = std::move(*rc);
  tar::Reader tr(*stream);
  Result<bool> result = false;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      if (!platform::Is(h.error(), io::ErrEOF)) result = Unexpected(Wrapw("reading layer", h.error()));
      break;
    }
    if (h->name == "Files" && h->typeflag == tar::kTypeDir && h->mode == 0555 && h->has_pax_header) {
      result = true;
      break;
    }
  }
  stream->Close().IgnoreError();  // only the first entries were wanted
  return result;
}

namespace {

// Writes the converted archive into *out; nullopt when the layer turned out
// to be in the layout already.
Result<bool> Convert(io::Reader& in, io::Writer& out) {
  tar::Writer tw(out);
  // The writer ends the archive on the way out whatever happens; a failure
  // there matters only on success, where Close is called explicitly.
  struct CloseOnExit {
    tar::Writer& w;
    ~CloseOnExit() { w.Close().IgnoreError(); }
  } close_on_exit{tw};

  for (const char* name : {"Files", "Hives"}) {
    tar::Header h;
    h.typeflag = tar::kTypeDir;
    h.name = name;
    h.mode = 0555;
    if (auto s = tw.WriteHeader(h); !s) return Unexpected(Wrapw(fmt::format("writing {} directory", name), s.error()));
  }

  tar::Reader tr(in);
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      if (platform::Is(h.error(), io::ErrEOF)) break;
      return Unexpected(Wrapw("reading layer", h.error()));
    }
    if (h->name.starts_with("Files/")) return false;
    // Cleaned as a rooted path first, so that ".." cannot climb out of
    // "Files" (into "Hives", say).
    h->name = platform::path::Slash().Join({"Files", platform::path::Slash().Clean("/" + h->name)});
    h->SetPaxRecord(kSecurityDescriptorRecord, std::string(kUserOwnerAndGroupSID));
    if (auto s = tw.WriteHeader(*h); !s) return Unexpected(Wrapw("writing tar header", s.error()));
    // Regular files carry content; so does any other type that is not
    // header-only, which the writer otherwise reports as missing data.
    if (!tar::IsHeaderOnlyType(h->typeflag) && h->size > 0) {
      if (auto n = io::Copy(tw, tr); !n) return Unexpected(Wrapw("writing layer file", n.error()));
    }
  }
  PW_TRY(tw.Close());
  return true;
}

}  // namespace

Result<std::shared_ptr<image::Layer>> CreateWindowsLayerFromTarball(std::shared_ptr<image::Layer> layer) {
  auto rc = layer->Uncompressed();
  if (!rc) return Unexpected(Wrapw("getting layer", rc.error()));
  std::unique_ptr<io::ReadCloser> stream = std::move(*rc);
  io::StringWriter buf;
  auto converted = Convert(*stream, buf);
  stream->Close().IgnoreError();  // read whole, or the conversion's error is the one to report
  if (!converted) return Unexpected(converted.error());
  if (!*converted) return layer;

  auto data = std::make_shared<const std::string>(buf.Take());
  io::Opener opener = [data]() -> Result<std::unique_ptr<io::ReadCloser>> {
    auto src = std::make_unique<io::FuncReadCloser>(io::BytesReader::View(*data), [data] { return platform::Ok(); });
    return compression::gzip::ReadCloserLevel(std::move(src), compression::gzip::kBestSpeed);
  };
  auto out = quarrystack::tarball::LayerFromOpener(std::move(opener));
  if (!out) return Unexpected(Wrapw("creating layer", out.error()));
  return *out;
}

}  // namespace quarrystack::windows
