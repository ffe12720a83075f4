// Reads arbitrary bytes as a member add request body, as a client may send.
// An accepted body's URLs must be accepted again from their text forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hoard/hoardserver/api/v2http/httptypes/member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard;
  std::string input(reinterpret_cast<const char*>(data), size);
  hoardserver::api::v2http::httptypes::MemberCreateRequest req;
  if (!req.UnmarshalJSON(input).ok()) return 0;
  auto back = types::NewURLs(req.PeerURLs.StringSlice());
  if (!back.ok() || back->String() != req.PeerURLs.String()) std::abort();
  return 0;
}
