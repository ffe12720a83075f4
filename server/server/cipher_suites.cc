/*
 * Maps TLS 1.2 suites between three spellings through one constant table: standard name, two-byte
 * code and OpenSSL name. A caller turns configured names into codes with the first function, then
 * codes into OpenSSL's colon-separated list with the second. Both scan the table for each entry,
 * keep the input order and repeats, and fail as a whole on the first entry without a row.
 */
#include "server/server/cipher_suites.h"

#include <fmt/format.h>

#include <iterator>

namespace unicorv::server::server {

namespace {
struct Suite {
  std::string_view name;
  uint16_t code;
  std::string_view openssl;
};

// Names and codes must each stay unique: the lookups do not stop at a match, so a later duplicate
// would win. The row order is the order in which the error message lists the known names.
constexpr Suite kSuites[] = {
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027, "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};
}  // namespace

base::Result<std::vector<uint16_t>> CipherSuiteCodes(const std::vector<std::string>& names) {
  std::vector<uint16_t> out;
  for (const auto& name : names) {
    const Suite* hit = nullptr;
    for (const auto& s : kSuites) {
      // The comparison is exact and case-sensitive, so a lower-case spelling finds nothing.
      if (s.name == name) hit = &s;
    }
    if (!hit) {
      std::vector<std::string_view> known;
      for (const auto& s : kSuites) known.push_back(s.name);
      return base::InvalidArgument(fmt::format("Cipher suite {} not supported or doesn't exist, known: {}", name,
                                               fmt::join(known, ", ")));
    }
    out.push_back(hit->code);
  }
  return out;
}

base::Result<std::string> OpenSSLCipherList(const std::vector<uint16_t>& codes) {
  std::string out;
  for (uint16_t code : codes) {
    const Suite* hit = nullptr;
    for (const auto& s : kSuites) {
      if (s.code == code) hit = &s;
    }
    // The code is padded to four hex digits, so 10 would read 0x000a.
    if (!hit) return base::InvalidArgument(fmt::format("unknown cipher suite 0x{:04x}", code));
    // The separator goes before every entry but the first: 0xc030 and 0x002f give
    // ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA.
    if (!out.empty()) out += ':';
    out += hit->openssl;
  }
  return out;
}

}  // namespace unicorv::server::server
