// Reads arbitrary bytes as a keys request: the first line is the method,
// the second the request target, the rest a form-encoded body. Whatever is
// accepted must name a key below "/1" in clean form, and every answer's
// JSON escaping must leave no HTML-sensitive byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hoard/hoardserver/api/v2http/handlers.h"
#include "hoard/store/clock.h"
#include "base/clock/clock.h"

namespace {

const unicorv::base::clock::Time kStart{std::chrono::seconds(1'700'000'000)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace unicorv::hoard::hoardserver::api::v2http;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nl1 = input.find('\n');
  if (nl1 == std::string::npos) return 0;
  size_t nl2 = input.find('\n', nl1 + 1);
  if (nl2 == std::string::npos) return 0;
  std::string method = input.substr(0, nl1);
  std::string target = input.substr(nl1 + 1, nl2 - nl1 - 1);
  if (method.empty() || target.empty() || target[0] != '/') return 0;
  for (char c : method + target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 0;  // not a request line
  }
  http::Request msg{http::bh::string_to_verb(method), target, 11};
  if (msg.method() == http::bh::verb::unknown) msg.method_string(method);
  msg.set(http::bh::field::content_type, "application/x-www-form-urlencoded");
  msg.body() = input.substr(nl2 + 1);
  auto r = http::MakeServerRequest(std::move(msg));
  if (!r.ok()) return 0;
  unicorv::base::clock::FakeClock clock{kStart};
  auto parsed = ParseKeyRequest(*r, clock);
  if (parsed.ok()) {
    const std::string& p = parsed->req.path();
    if (p != "/1" && p.rfind("/1/", 0) != 0) std::abort();
    if (CleanPath(p) != p) std::abort();
  }
  std::string escaped = EscapeHTML(input);
  if (escaped.find_first_of("<>&") != std::string::npos) std::abort();
  return 0;
}
