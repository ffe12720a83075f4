/*
 * Splits an endpoint text into protocol and address, and readies a unix socket path for a client
 * or a server. ParseEndpoint is the strict parser; ParseEndpointWithFallbackProtocol tries it
 * first and, for a text without a scheme, once more with the fallback put in front.
 * GetAddressAndDialer and CreateListener both go through the latter with "unix" and refuse any
 * other protocol.
 */
#include "pkg/corvlet/util/endpoint.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::util {
namespace {

using base::strings::Quote;

bool ValidScheme(std::string_view s) {
  // The casts matter: the <cctype> functions are undefined for negative values, which a plain char
  // can hold.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL path's "%XX" escapes decoded ("+" stays itself in a path).
base::Result<std::string> UnescapePath(std::string_view endpoint, std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // Two digits must follow the "%". In "/run/a.sock%4" it is at 11 of 13 characters, so 11 + 2
    // reaches the end and the message quotes the short "%4".
    if (i + 2 >= p.size() || Hex(p[i + 1]) < 0 || Hex(p[i + 2]) < 0) {
      return base::InvalidArgument("parse " + Quote(endpoint) + ": invalid URL escape " + Quote(p.substr(i, 3)));
    }
    // "%3A" gives 3 * 16 + 10 = 58, which is ":". Decoded text is not scanned again, so "%2541"
    // becomes "%41".
    out += static_cast<char>(Hex(p[i + 1]) * 16 + Hex(p[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

base::Result<ParsedEndpoint> ParseEndpoint(std::string_view endpoint) {
  // Unsigned, because a signed char would make bytes from 0x80 up negative and refuse them as
  // control characters.
  for (unsigned char c : endpoint) {
    if (c < 0x20 || c == 0x7f) {
      return base::InvalidArgument("parse " + Quote(endpoint) + ": net/url: invalid control character in URL");
    }
  }
  std::string_view rest = endpoint;
  // Cut before the scheme is looked for, so a colon in a query or fragment is not taken for the
  // scheme's end.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string scheme;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return base::InvalidArgument("parse " + Quote(endpoint) + ": missing protocol scheme");
    // Otherwise the colon belongs to the path: in "/run/a:b" the text before it starts with "/",
    // so no scheme is set and `rest` stays whole.
    if (ValidScheme(rest.substr(0, colon))) {
      for (char c : rest.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = rest.substr(colon + 1);
    }
  }
  std::string host, path;
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) path = std::string(rest.substr(slash));
  } else if (!scheme.empty() && !rest.starts_with("/")) {
    // An opaque form such as "unix:sock" has no path.
  } else {
    path = std::string(rest);
  }
  if (scheme == "tcp") return ParsedEndpoint{"tcp", host};
  if (scheme == "unix") {
    UNICORV_ASSIGN_OR_RETURN(std::string decoded, UnescapePath(endpoint, path));
    return ParsedEndpoint{"unix", std::move(decoded)};
  }
  if (!scheme.empty()) return base::InvalidArgument("protocol " + Quote(scheme) + " not supported");
  return base::InvalidArgument("Using " + Quote(endpoint) +
                               " as endpoint is deprecated, please consider using full url format");
}

base::Result<ParsedEndpoint> ParseEndpointWithFallbackProtocol(std::string_view endpoint, std::string_view fallback) {
  auto first = ParseEndpoint(endpoint);
  if (first.ok()) return first;
  // Only a text without any scheme is retried.
  std::string_view head = endpoint.substr(0, endpoint.find(':'));
  bool had_scheme = endpoint.find(':') != std::string_view::npos && ValidScheme(head);
  // A text with a scheme keeps its first error: "npipe:..." is reported as not supported instead
  // of being read as a unix path.
  if (had_scheme) return first;
  std::string url = std::string(fallback) + "://" + std::string(endpoint);
  auto second = ParseEndpoint(url);
  if (second.ok()) {
    base::LogWarning("Using {} as endpoint is deprecated, please consider using full url format {}.", Quote(endpoint),
                     Quote(url));
  }
  // If the retry fails too, its error is the one returned, so it quotes the text with the fallback
  // in front.
  return second;
}

base::Result<std::string> GetAddressAndDialer(std::string_view endpoint) {
  UNICORV_ASSIGN_OR_RETURN(auto parsed, ParseEndpointWithFallbackProtocol(endpoint, "unix"));
  if (parsed.Protocol != "unix") return base::InvalidArgument("only support unix socket endpoint");
  return parsed.Address;
}

std::string GrpcTarget(const std::string& socket_path) { return "unix:" + socket_path; }

base::Result<std::string> CreateListener(std::string_view endpoint) {
  UNICORV_ASSIGN_OR_RETURN(auto parsed, ParseEndpointWithFallbackProtocol(endpoint, "unix"));
  if (parsed.Protocol != "unix") return base::InvalidArgument("only support unix socket endpoint");
  // Binding a unix socket fails when its path exists, so this must run before the server listens.
  // ENOENT only means that there was nothing to remove.
  if (::unlink(parsed.Address.c_str()) != 0 && errno != ENOENT) {
    return base::Internal("failed to unlink socket file " + Quote(parsed.Address) + ": " + std::strerror(errno));
  }
  return parsed.Address;
}

}  // namespace unicorv::pkg::corvlet::util
