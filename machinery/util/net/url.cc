/*
 * Splits URL text into parts, writes the parts back as text and resolves one URL against another.
 * ParseUrl cuts pieces off in a fixed order: fragment, scheme, query, authority, and what is left
 * is the path. Nothing is percent-decoded, so the parts hold the text as given, apart from the
 * lower-cased scheme. ResolveReference works on parsed values and cannot fail; it leaves "." and
 * ".." to RemoveDotSegments. Hostname and Port take the stored host apart on demand.
 */
#include "machinery/util/net/url.h"

#include <fmt/format.h>

#include <vector>

#include "machinery/util/net/text.h"

namespace unicorv::machinery::util::net {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

base::Status UrlError(std::string_view text, std::string_view why) {
  // The quoted text is cut to 256 characters, so a huge input doesn't fill the message.
  return base::InvalidArgument(fmt::format("parse {:.256}: {}", Quote(text), why));
}

// The length of a leading "scheme:", or 0 when there is none.
size_t SchemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAlpha(c)) continue;
    // These may occur inside a scheme but not start it, so "1a:" has none. A character outside the
    // set before the colon, such as '/' or '?', also means there is none.
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i;
    return 0;
  }
  return 0;
}

base::Status CheckHost(std::string_view text, std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return UrlError(text, "missing ']' in host");
    std::string_view after = host.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return UrlError(text, "invalid character after ']' in host");
      port = after.substr(1);
    }
    // Letters beyond the hex digits and '%' are let in, so an address with a zone such as
    // "[fe80::1%eth0]" passes. The address itself is not checked for form.
    for (char c : host.substr(1, end - 1)) {
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' ||
            c == '%' || IsAlpha(c))) {
        return UrlError(text, "invalid character in IPv6 host");
      }
    }
  } else {
    // The last colon starts the port. An earlier one stays in the name and is refused below, so an
    // IPv6 address needs its brackets.
    size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (unsigned char c : name) {
      if (c == ' ' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' ||
          c == '`' || c == '{' || c == '|' || c == '}' || c == ':') {
        return UrlError(text, "invalid character in host name");
      }
    }
  }
  // An absent port and an empty one, as in "host:", both pass this loop.
  for (char c : port) {
    if (!IsDigit(c)) return UrlError(text, fmt::format("invalid port {} after host", Quote(port)));
  }
  return base::OkStatus();
}

// Keeps a stack of segments: "." adds nothing and ".." drops the one before it, if there is one.
// "/a/b/../c" pushes a and b, drops b, pushes c and gives "/a/c". Going above the root is ignored.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  bool absolute = path[0] == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      // A final "." or ".." names a directory, so the result must end in a slash: "/a/b/.."
      // becomes "/a/".
      trailing = last;
    } else {
      // Empty segments are kept as well; the one after a final slash is what preserves that slash
      // in "/a/".
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  if (trailing && !(result.empty() || result.back() == '/')) result += '/';
  // A relative path that cancels out, such as "a/..", becomes "/".
  if (trailing && result.empty()) result = "/";
  return result;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // For "[::1]:443" the bracket closes at 4, so three characters from 1 on give "::1".
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon before the closing bracket belongs to the address: "[::1]" has no port, while
  // "[::1]:443" has "443".
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "";
  return host.substr(colon + 1);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    // Without this slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

base::Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return UrlError(text, "invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // The fragment goes first, because a '?', ':' or '/' after the '#' must not count as a
  // delimiter.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest[0] == ':') return UrlError(text, "missing protocol scheme");
  if (size_t n = SchemeLength(rest); n > 0) {
    u.scheme = ToLower(rest.substr(0, n));
    rest.remove_prefix(n + 1);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme followed by something other than a slash, as in "mailto:name", has no host or path;
  // the remainder is kept whole.
  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // "a:b/c" without a scheme would be read as one; a colon in the first
    // segment of a relative path is refused instead.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
        !rest.starts_with("//")) {
      return UrlError(text, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Query and fragment are already gone, so a slash or the end of the text is what ends the
    // authority.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' divides, so one inside the user information stays there.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    UNICORV_RETURN_IF_ERROR(CheckHost(text, authority));
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url out;
  // A reference with its own scheme is complete and takes nothing from the base.
  if (!ref.scheme.empty()) {
    out = ref;
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  out.scheme = base.scheme;
  if (!ref.host.empty() || !ref.userinfo.empty()) {
    out.userinfo = ref.userinfo;
    out.host = ref.host;
    out.path = RemoveDotSegments(ref.path);
    out.raw_query = ref.raw_query;
  } else {
    out.userinfo = base.userinfo;
    out.host = base.host;
    // An empty reference means the base itself, and "?x=1" the base path with a new query. In the
    // other branches the base query is dropped.
    if (ref.path.empty() && ref.opaque.empty()) {
      out.path = base.path;
      out.opaque = base.opaque;
      out.raw_query = ref.raw_query.empty() ? base.raw_query : ref.raw_query;
    } else if (!ref.path.empty() && ref.path[0] == '/') {
      out.path = RemoveDotSegments(ref.path);
      out.raw_query = ref.raw_query;
    } else {
      std::string merged;
      if (!base.host.empty() && base.path.empty()) {
        merged = "/" + ref.path;
      } else {
        // Keeps the base path up to and including its last slash: "/other/path" and "next" merge
        // to "/other/next".
        size_t slash = base.path.rfind('/');
        merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
      }
      out.path = RemoveDotSegments(merged);
      out.raw_query = ref.raw_query;
    }
  }
  // The base's fragment is never inherited, not even by an empty reference.
  out.fragment = ref.fragment;
  return out;
}

}  // namespace unicorv::machinery::util::net
