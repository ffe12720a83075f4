// Arbitrary header lists (name NUL value NUL ...): building the impersonation
// requests never crashes, and groups or extras always come with a user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/endpoints/filters/impersonation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::server::endpoints::filters;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  unicorv::base::http::Request msg;
  while (!in.empty()) {
    size_t a = in.find('\0');
    std::string_view name = in.substr(0, a);
    in = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
    size_t b = in.find('\0');
    std::string_view value = in.substr(0, b);
    in = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);
    if (name.empty()) continue;
    // Owned strings, as the server's parser hands them over: Boost 1.74's
    // iequals (under insert) reads one byte past the name it is given.
    std::string n(name), v(value);
    msg.insert(n, v);
  }
  auto r = BuildImpersonationRequests(msg);
  if (!r.ok()) return 0;
  if (r->empty()) return 0;
  const std::string& kind = r->front().Kind;
  if (kind != "User" && kind != "ServiceAccount") std::abort();
  (void)FormatRequests(*r);
  return 0;
}
