#include "pkg/api/validation/endpoints.h"

#include "machinery/util/net/ip.h"

namespace unicorv::pkg::api::validation {

using field::Invalid;

ErrorList validateNonSpecialIP(std::string_view ip, const Path& path) {
  namespace net = machinery::util::net;
  std::optional<net::IP> parsed = net::ParseIP(ip);
  if (!parsed) return {Invalid(path, ip, "must be a valid IP address")};
  constexpr std::string_view kUnspecified = "may not be unspecified (0.0.0.0)";
  constexpr std::string_view kLoopback = "may not be in the loopback range (127.0.0.0/8)";
  constexpr std::string_view kLinkLocal = "may not be in the link-local range (169.254.0.0/16)";
  constexpr std::string_view kLinkLocalMulticast = "may not be in the link-local multicast range (224.0.0.0/24)";
  std::string_view detail;
  if (auto v4 = net::To4(*parsed)) {
    auto b = v4->to_bytes();
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
      detail = kUnspecified;
    } else if (b[0] == 127) {
      detail = kLoopback;
    } else if (b[0] == 169 && b[1] == 254) {
      detail = kLinkLocal;
    } else if (b[0] == 224 && b[1] == 0 && b[2] == 0) {
      detail = kLinkLocalMulticast;
    }
  } else {
    auto b = parsed->to_v6().to_bytes();
    bool zero = true;
    for (size_t i = 0; i < 15; ++i) zero = zero && b[i] == 0;
    if (zero && b[15] == 0) {
      detail = kUnspecified;
    } else if (zero && b[15] == 1) {
      detail = kLoopback;
    } else if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
      detail = kLinkLocal;
    } else if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) {
      detail = kLinkLocalMulticast;
    }
  }
  if (detail.empty()) return {};
  return {Invalid(path, ip, detail)};
}

}  // namespace unicorv::pkg::api::validation
