// A parsed URL and host:port splitting, as the store's peer and client URL
// settings need them.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "hoard/pkg/types/quote.h"

namespace unicorv::hoard::types {

struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // "scheme:opaque" forms without "//"
  std::string User;      // user information before "@", as written
  std::string Host;      // host or host:port, brackets kept for IPv6
  std::string Path;      // percent-decoded
  std::string RawPath;   // the path as written when it differs from Path's escaping
  std::string RawQuery;  // after "?", without it
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;  // percent-decoded, after "#"

  // scheme "://" user "@" host path "?" query "#" fragment, each part only
  // when present.
  std::string String() const;
  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference. Control characters, bad
// percent escapes, a leading ":" (no scheme), an unclosed "[" in the host and
// a non-numeric port are errors.
base::Result<URL> ParseURL(std::string_view text);

// Splits "host:port" or "[ipv6]:port". The port may be empty; the host may
// not contain a colon outside brackets.
base::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

}  // namespace unicorv::hoard::types
