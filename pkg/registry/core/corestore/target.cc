#include "pkg/registry/core/corestore/target.h"

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::registry::core::corestore {

namespace net = ::unicorv::machinery::util::net;
namespace apierrors = ::unicorv::machinery::api::errors;

machinery::util::errors::Error CheckProxyTarget(const std::string& host) {
  bool refused = host == "localhost" || host.ends_with(".localhost");
  if (auto ip = net::ParseIP(host)) {
    if (auto v4 = net::To4(*ip)) {
      const uint32_t n = v4->to_uint();
      refused = (n >> 24) == 127 || (n >> 16) == 0xa9fe || n == 0;  // 127/8, 169.254/16, 0.0.0.0
    } else {
      const auto v6 = ip->to_v6();
      refused = v6.is_loopback() || v6.is_link_local() || v6.is_unspecified();
    }
  }
  if (!refused) return {};
  return apierrors::ToError(
      apierrors::NewBadRequest(fmt::format("address not allowed as a proxy target: {}", apierrors::Quote(host))));
}

}  // namespace unicorv::pkg::registry::core::corestore
