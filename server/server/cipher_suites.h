// The TLS 1.2 cipher suites a server may be limited to: their standard
// names, their codes, and the names OpenSSL knows them by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::server::server {

// The codes of the named suites, in the given order; an unknown name is an
// error that lists the known ones.
base::Result<std::vector<uint16_t>> CipherSuiteCodes(const std::vector<std::string>& names);
// OpenSSL's cipher list for the codes ("" for none: the library's defaults);
// a code outside the table is an error.
base::Result<std::string> OpenSSLCipherList(const std::vector<uint16_t>& codes);

}  // namespace unicorv::server::server
