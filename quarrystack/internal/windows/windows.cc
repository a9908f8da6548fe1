#include "quarrystack/internal/windows/windows.h"

#include "platform/path/path.h"
#include "platform/tar/tar.h"
#include "quarrystack/internal/and/and.h"
#include "quarrystack/internal/gzip/gzip.h"
#include "quarrystack/pkg/v1/tarball/tarball.h"

namespace quarrystack::internal::windows {

namespace io = platform::io;
namespace tar = platform::tar;
using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

// Go-style "%w": the context, ": ", the cause's message; the cause stays
// reachable through Is and As.
Error Wrapw(std::string_view context, Error cause) {
  return platform::WithCause(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace

Result<std::shared_ptr<v1::Layer>> Windows(std::shared_ptr<v1::Layer> layer) {
  bool pullable = PW_TRY(checkLayerWindowsPullable(*layer));
  if (pullable) return layer;
  return createWindowsLayerFromTarball(std::move(layer));
}

Result<bool> checkLayerWindowsPullable(v1::Layer& layer) {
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
  (void)stream->Close();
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
    ~CloseOnExit() { (void)w.Close(); }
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

Result<std::shared_ptr<v1::Layer>> createWindowsLayerFromTarball(std::shared_ptr<v1::Layer> layer) {
  auto rc = layer->Uncompressed();
  if (!rc) return Unexpected(Wrapw("getting layer", rc.error()));
  std::unique_ptr<io::ReadCloser> stream = std::move(*rc);
  io::StringWriter buf;
  auto converted = Convert(*stream, buf);
  (void)stream->Close();
  if (!converted) return Unexpected(converted.error());
  if (!*converted) return layer;

  auto data = std::make_shared<const std::string>(buf.Take());
  io::Opener opener = [data]() -> Result<std::unique_ptr<io::ReadCloser>> {
    auto src = std::make_unique<and_::ReadCloser>(io::BytesReader::View(*data), [data] { return platform::Ok(); });
    return gzip::ReadCloserLevel(std::move(src), gzip::kBestSpeed);
  };
  auto out = v1::tarball::LayerFromOpener(std::move(opener));
  if (!out) return Unexpected(Wrapw("creating layer", out.error()));
  return *out;
}

}  // namespace quarrystack::internal::windows
