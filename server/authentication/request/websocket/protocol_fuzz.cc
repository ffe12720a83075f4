// Arbitrary Sec-WebSocket-Protocol lists: the token reader never crashes and
// finds a token only where the list names the token protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/authentication/request/websocket/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ws = unicorv::server::authentication::request::websocket;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ws::TokenFromProtocols(in);
  if (r.ok() && r->has_value() && in.find(ws::kBearerProtocolPrefix) == std::string_view::npos) std::abort();
  return 0;
}
