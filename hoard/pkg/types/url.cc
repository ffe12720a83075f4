/*
 * Parses URL text into parts, prints the parts back, and splits host:port addresses. ParseURL
 * peels the text in a fixed order: fragment, scheme, query, then authority, and what is left is
 * the path. Path, Host and Fragment are stored decoded, so String has to escape them again; the
 * rules on both sides must match, or a printed URL would parse to something else.
 */
#include "hoard/pkg/types/url.h"

#include "base/strings/url.h"

#include <fmt/format.h>

#include <cctype>

namespace unicorv::hoard::types {
namespace {

base::Status ParseError(std::string_view text, std::string_view why) {
  return base::InvalidArgument(fmt::format("parse {}: {}", Quote(text), why));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `bad` gets the first malformed escape.
bool Unescape(std::string_view s, std::string* out, std::string* bad) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: for "%4" at the end, i + 2 equals the size and bad gets "%4".
    // On failure out holds what was decoded so far.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      *bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return false;
    }
    out->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view p) { return base::strings::PathEscape(p); }

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Escapes what would otherwise end or split the host, or be refused, when
// read back.
std::string EscapeHost(std::string_view h) {
  std::string out;
  for (unsigned char c : h) {
    // A zone's '%' becomes "%25": the host "[fe80::1%en0]:443" is written "[fe80::1%25en0]:443",
    // and "%25" is the one ASCII escape ParseURL takes in a host.
    if (c < 0x20 || c == 0x7f || c == '%' || c == '/' || c == '?' || c == '#' || c == '@') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || !User.empty()) {
      out += "//";
      if (!User.empty()) out += User + "@";
      out += EscapeHost(Host);
    }
    std::string path = RawPath.empty() ? EscapePath(Path) : RawPath;
    // Without a scheme or authority, a path that begins with "//" but not
    // "///" would read back as an authority: its second slash is escaped.
    if (Scheme.empty() && Host.empty() && User.empty() && path.starts_with("//") && !path.starts_with("///")) {
      path = "/%2F" + path.substr(2);
    }
    // Keeps a path without a leading slash from running into the host: "a:1" and "x" give "a:1/x".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapePath(Fragment);
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return ParseError(text, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  std::string bad;
  // The fragment is cut off first, so a "?", ":" or "/" after "#" is not taken for syntax.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!Unescape(rest.substr(hash + 1), &u.Fragment, &bad)) {
      return ParseError(text, fmt::format("invalid URL escape {}", Quote(bad)));
    }
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.Scheme.empty()) {
      // A scheme with no slash after it, as in "mailto:a@b": the rest is kept undecoded, and Host
      // and Path stay empty.
      u.Opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }

  // Without a scheme, "///x" is a path, which is why String can leave a leading "///" alone.
  if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    rest = end == std::string_view::npos ? std::string_view() : authority.substr(end);
    authority = authority.substr(0, end);
    // The last "@" divides, so "a@b@h" has user "a@b" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view port_part;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
      // For "[::1]:80" this is ":80"; the colons inside the brackets belong to the address.
      port_part = authority.substr(close + 1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      port_part = authority.substr(colon);
    }
    if (!ValidOptionalPort(port_part)) {
      return ParseError(text, fmt::format("invalid port {} after host", Quote(port_part)));
    }
    // In a host only bytes outside ASCII may be escaped (and "%25", the
    // zone's separator): an escaped ":" or "/" would read back as syntax.
    for (size_t i = 0; i + 2 < authority.size(); ++i) {
      // A first digit below 8 means an ASCII byte: "%3a" is refused, while "%c3" goes on to
      // Unescape.
      if (authority[i] == '%' && HexValue(authority[i + 1]) >= 0 && HexValue(authority[i + 1]) < 8 &&
          authority.substr(i, 3) != "%25") {
        return ParseError(text, fmt::format("invalid URL escape {}", Quote(authority.substr(i, 3))));
      }
    }
    if (!Unescape(authority, &u.Host, &bad)) {
      return ParseError(text, fmt::format("invalid URL escape {}", Quote(bad)));
    }
  }

  if (!Unescape(rest, &u.Path, &bad)) {
    return ParseError(text, fmt::format("invalid URL escape {}", Quote(bad)));
  }
  // Decoding loses which bytes were escaped, so the written path is kept for String when escaping
  // Path again would not reproduce it.
  if (EscapePath(u.Path) != rest) u.RawPath = std::string(rest);
  return u;
}

// Writes host and port only after every check has passed, so a failed call leaves both as they
// were.
base::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return base::InvalidArgument(fmt::format("address {}: {}", std::string(hostport), why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5. In "[::1]" the last colon
    // is at 3, inside the brackets, so the port is missing.
    if (close + 1 != colon) {
      return fail(close + 1 == hostport.size() ? "missing port in address" : "too many colons in address");
    }
    h = hostport.substr(1, close - 1);
  } else {
    h = hostport.substr(0, colon);
    // The split is at the last colon, so "a:b:c" leaves "a:b" here and is refused.
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
  }
  std::string_view p = hostport.substr(colon + 1);
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  *host = std::string(h);
  *port = std::string(p);
  return base::OkStatus();
}

}  // namespace unicorv::hoard::types
