// The client configuration: config.json and the runtime auth.json (both read
// by ReadCurrentFormat, here in small reads) and the legacy .dockercfg, from
// arbitrary bytes. Property: once read, the configuration saves, reads back
// and saves again to the same bytes. (The first save may normalise: a user
// name with ":" or a password with NUL padding, given as separate members,
// come back split differently from the single "auth" member.)
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quarrystack/clientconfig/config.h"

namespace clientconfig = quarrystack::clientconfig;

namespace {

void CheckSavesStably(clientconfig::ClientConfig& cfg) {
  auto first = clientconfig::Serialize(cfg);
  PW_FUZZ_CHECK(first.has_value(), fuzz::Message(first));
  std::string saved = *first;
  for (int round = 0; round < 2; ++round) {
    clientconfig::ClientConfig again;
    platform::io::BytesReader r(saved);
    platform::Status read = clientconfig::ReadCurrentFormat(r, again);
    PW_FUZZ_CHECK(read.has_value(), saved + "\n" + fuzz::Message(read));
    auto resaved = clientconfig::Serialize(again);
    PW_FUZZ_CHECK(resaved.has_value(), fuzz::Message(resaved));
    if (round == 1) PW_FUZZ_CHECK(*resaved == saved, saved + "\n----\n" + *resaved);
    saved = *resaved;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  {
    clientconfig::ClientConfig cfg;
    fuzz::PieceReader pieces(text);
    if (clientconfig::ReadCurrentFormat(pieces, cfg)) CheckSavesStably(cfg);
  }
  {
    clientconfig::ClientConfig cfg;
    if (clientconfig::ReadLegacyFormat(text, cfg)) CheckSavesStably(cfg);
  }
  return 0;
}
