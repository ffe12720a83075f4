/*
 * Builds the HTTP client options and reads configuration streams for the providers; the proxied
 * options start from the plain ones, so both treat the CA file alike.
 */
#include "pkg/cloudprovider/transport.h"

#include <iterator>

#include "machinery/util/net/proxy_url.h"

namespace unicorv::pkg::cloudprovider {

base::http::ClientOptions ClientOptionsFor(const std::string& ca_file) {
  base::http::ClientOptions o;
  if (!ca_file.empty()) {
    base::http::TlsFiles tls;
    tls.trusted_ca_file = ca_file;
    o.tls = tls;
  }
  return o;
}

base::http::ClientOptions ProxiedClientOptionsFor(const std::string& ca_file) {
  base::http::ClientOptions o = ClientOptionsFor(ca_file);
  o.proxy = machinery::util::net::EnvironmentProxyForURL();
  return o;
}

std::string ReadAll(std::istream& in) {
  // Stream buffer iterators skip no whitespace, so blanks and line breaks come through unchanged.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace unicorv::pkg::cloudprovider
