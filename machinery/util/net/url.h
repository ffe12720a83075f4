// URLs as the HTTP helpers need them: parse, print, resolve a reference.
//
// The parser takes untrusted text (a Location header, a flag value): it
// refuses control bytes, malformed ports and unbalanced brackets with an
// error and never reads past its input.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::util::net {

struct Url {
  std::string scheme;    // lower case; "" for a relative reference
  std::string opaque;    // "mailto:x" has opaque "x"
  std::string userinfo;  // "user:pass" before "@", as written
  std::string host;      // "host", "host:port", "[::1]:443"
  std::string path;      // as written (no unescaping)
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host's last ":" outside brackets; "" when none.
  std::string Port() const;
  std::string String() const;
  bool operator==(const Url&) const = default;
};

base::Result<Url> ParseUrl(std::string_view text);

// `ref` resolved against `base` (RFC 3986, section 5.2), dot segments removed.
Url ResolveReference(const Url& base, const Url& ref);

}  // namespace unicorv::machinery::util::net
