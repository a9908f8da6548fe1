// Registry error answers: the body of a response with an unexpected status
// (the input after its first byte, which picks the status), read by
// CheckError in small pieces and by ParseDiagnostics. Properties: both find
// the same diagnostics; the error keeps at most kMaxErrorBodyBytes of the
// body; its message and its temporariness can be worked out.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/url.h"
#include "quarrystack/remote/transport/error.h"

namespace transport = quarrystack::remote::transport;
namespace http = platform::http;

namespace {

constexpr int kStatuses[] = {400, 401, 403, 404, 405, 408, 429, 500, 502, 503, 504, 200, 202, 201, 206, 307};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string_view body = fuzz::View(data + 1, size - 1);

  std::vector<transport::Diagnostic> parsed = transport::ParseDiagnostics(body);
  for (const auto& d : parsed) (void)d.String();

  http::Response resp;
  resp.status_code = status;
  resp.status = std::to_string(status) + " Reason";
  auto request = std::make_shared<http::Request>();
  request->method = (data[0] & 0x80) ? "HEAD" : "GET";
  request->url = *http::ParseUrl("https://user:secret@registry.example/v2/app/blobs/uploads/x?_state=s&digest=d");
  resp.request = request;
  resp.body = platform::io::NopCloser(std::make_unique<fuzz::PieceReader>(body, 4096));
  platform::Status st = transport::CheckError(resp, {200, 201, 202});
  if (status == 200 || status == 201 || status == 202) {
    PW_FUZZ_CHECK(st.has_value(), fuzz::Message(st));
    return 0;
  }
  PW_FUZZ_CHECK(!st.has_value(), "accepted status");
  const auto* err = platform::As<transport::RegistryError>(st.error());
  PW_FUZZ_CHECK(err != nullptr, st.error().Message());
  PW_FUZZ_CHECK(err->status_code() == status, st.error().Message());
  PW_FUZZ_CHECK(err->raw_body().size() <= transport::kMaxErrorBodyBytes, "body kept whole");
  if (body.size() <= transport::kMaxErrorBodyBytes) {
    PW_FUZZ_CHECK(err->raw_body() == body && !err->body_truncated(), "body");
    PW_FUZZ_CHECK(err->errors().size() == parsed.size(), st.error().Message());
  }
  std::string message = st.error().Message();
  PW_FUZZ_CHECK(message.find("secret") == std::string::npos || body.find("secret") != std::string_view::npos,
                message);
  (void)err->Temporary();
  return 0;
}
