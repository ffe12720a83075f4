// Arbitrary Accept and Content-Type headers: negotiation never crashes, and
// a success always names one of the serializer's media types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/scheme.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"

namespace neg = unicorv::server::endpoints::handlers::negotiation;
namespace runtime = unicorv::machinery::runtime;
namespace http = unicorv::base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static runtime::Scheme* scheme = [] {
    auto* s = new runtime::Scheme();
    s->AddUnversionedTypes<unicorv::machinery::apis::meta::v1::Status>(runtime::GroupVersion("", "v1"));
    return s;
  }();
  static const runtime::serializer::CodecFactory* factory = new runtime::serializer::CodecFactory(scheme);

  std::string in(reinterpret_cast<const char*>(data), size);
  http::ServerRequest req;
  // Header values cannot hold line breaks or NULs; the server refuses them.
  for (char& c : in) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  req.msg.set(http::bh::field::accept, in);
  auto check = [](const neg::Negotiated& n) {
    if (n.err) return;
    if (!n.info.Serializer) std::abort();
    bool known = false;
    for (const auto& i : factory->SupportedMediaTypes()) known |= i.MediaType == n.info.MediaType;
    if (!known) std::abort();
  };
  check(neg::NegotiateOutputSerializer(req, *factory));
  check(neg::NegotiateOutputStreamSerializer(req, *factory));
  check(neg::NegotiateInputSerializerForMediaType(in, *factory));
  return 0;
}
