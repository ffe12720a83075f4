// Arbitrary Range headers on the document: the answer is the whole form, one
// slice of it, a multipart of slices that together are no larger than the
// form, or 416; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/server/openapi/service.h"

namespace {

namespace http = unicorv::base::http;
namespace openapi = unicorv::server::server::openapi;

struct Served {
  unicorv::server::server::mux::PathRecorderMux m{"fuzz"};
  std::string whole;
  Served() {
    if (!openapi::OpenAPIService::Register(R"({"host":"0123456789abcdef","paths":{"/a":{}}})", "/swagger.json", m)
             .ok()) {
      std::abort();
    }
    whole = Get("").body;
  }
  http::ResponseRecorder Get(std::string_view range) const {
    auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, "/swagger.json", 11});
    if (!r.ok()) std::abort();
    if (!range.empty()) r->msg.set(http::bh::field::range, std::string(range));
    http::ResponseRecorder rec;
    m.ServeHTTP(*r, rec);
    return rec;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Served* s = new Served();
  std::string_view range(reinterpret_cast<const char*>(data), size);
  // Header values hold no line breaks or NULs.
  if (range.empty() || range.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 0;
  auto rec = s->Get(range);
  const std::string type(rec.header[http::bh::field::content_type]);
  switch (rec.status) {
    case 200:
      if (rec.body != s->whole) std::abort();
      break;
    case 416:
      if (!rec.body.empty()) std::abort();
      break;
    case 206:
      if (type.starts_with("multipart/byteranges; boundary=")) {
        // The parts' bytes add up to no more than the form; each part adds
        // its boundary and two header lines.
        size_t parts = 0;
        for (size_t at = rec.body.find("\r\nContent-Range: "); at != std::string::npos;
             at = rec.body.find("\r\nContent-Range: ", at + 1)) {
          ++parts;
        }
        if (parts < 2 || rec.body.size() > s->whole.size() + 200 * parts + 100) std::abort();
      } else if (rec.body.empty() || s->whole.find(rec.body) == std::string::npos) {
        std::abort();
      }
      break;
    default:
      std::abort();
  }
  return 0;
}
