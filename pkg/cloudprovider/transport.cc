#include "pkg/cloudprovider/transport.h"

#include <iterator>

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

std::string ReadAll(std::istream& in) {
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace unicorv::pkg::cloudprovider
