// Arbitrary header lists (name NUL value NUL ...) through the front proxy's
// header reader: it never crashes, and after it authenticated a request no
// header under the configured names is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings/text.h"
#include "server/authentication/request/headerrequest/requestheader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hr = unicorv::server::authentication::request::headerrequest;
  static const auto auth = *hr::New({{"X-Remote-User"}, {"X-Remote-Group"}, {"X-Remote-Extra-"}});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  unicorv::base::http::ServerRequest req;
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
    req.msg.insert(n, v);
  }
  auto r = auth->AuthenticateRequest(unicorv::server::endpoints::request::Context(), req);
  if (!r.Succeeded()) return 0;
  if (r.user->GetName().empty()) std::abort();
  for (const auto& f : req.msg) {
    std::string lower = unicorv::base::strings::ToLower(std::string_view(f.name_string().data(), f.name_string().size()));
    if (lower == "x-remote-user" || lower == "x-remote-group" || lower.starts_with("x-remote-extra-")) std::abort();
  }
  return 0;
}
