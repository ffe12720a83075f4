/*
 * Escapes and unescapes the parts of a URL, cleans slash-separated paths, and turns query maps
 * into text and back. One table of unreserved bytes tells each escaper what may pass as it is;
 * PathEscape lets some more through, and a space becomes "+" only in the query form. EncodeQuery
 * and ParseQuery rest on the query pair, so a "&" or "=" inside a name or value travels escaped
 * and cannot be taken for a separator. JoinPath passes what it joins to CleanPath, which copies an
 * already clean path after one scan and otherwise rebuilds it from a stack of elements.
 */
#include "base/strings/url.h"

#include <algorithm>
#include <array>

#include "base/strings/quote.h"

namespace unicorv::base::strings {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Built at compile time and indexed by the byte's value; entries from 0x80 up stay false, so
// non-ASCII bytes get escaped.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  }
  return t;
}();

bool Unreserved(unsigned char c) { return kUnreserved[c]; }

// "?", "#" and "%" are not listed: raw, they would end the path or start an escape.
bool PathSafe(unsigned char c) {
  return Unreserved(c) || std::string_view("/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

void AppendQueryEscaped(std::string& out, std::string_view s) {
  // Names are mostly unreserved bytes: each run of them goes in whole.
  size_t plain = 0;
  // `plain` marks where the uncopied run begins. For "a b", the space at i = 1 flushes "a" and
  // sets plain to 2, and the append after the loop adds "b".
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (Unreserved(c)) continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The length test comes first, so both digits exist before they are read: in "a%4", i is 1
      // and 1 + 2 reaches the size 3, which fails.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return InvalidArgument("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string UserinfoUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // On a malformed escape only the "%" is copied and the next byte is looked at afresh, so
    // "%%41" gives "%A".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PathEscape(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  // Dots are unreserved, so the loop below would let these two through unescaped.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return InvalidArgument("invalid URL escape " + Quote(s.substr(i, 3)));
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

namespace {

// Already as CleanPath leaves it: no empty, "." or ".." element, no slash
// at the end but the root's (every request's path and store key is).
bool IsClean(std::string_view p) {
  if (p == "/") return true;
  // front() needs a non-empty path; CleanPath answers the empty one before it calls this.
  size_t i = p.front() == '/' ? 1 : 0;
  while (true) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    // A trailing slash shows up as an empty last element: "/a/" gets to i = 3, its size, and fails
    // here.
    if (e.empty() || e == "." || e == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  if (IsClean(p)) return std::string(p);
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1);
  size_t i = 0;
  // i equals p.size() when a slash ends the path, and p.size() + 1 once the last element is done,
  // which ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a/../.." pushes "a", pops it, then pushes ".." onto the empty stack. A kept ".." is not
      // popped by the next one, and under a root the extra step is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  out.reserve(p.size());  // never longer than the path it cleans
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // A doubled slash is folded by CleanPath, so a leading "/" in b does not discard a.
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string EncodeQuery(const QueryValues& v) {
  std::string out;
  for (const auto& [name, values] : v) {
    // A name with no values writes nothing, so it does not come back from ParseQuery.
    for (const auto& value : values) {
      // Each pair writes at least "=", so an empty `out` means no pair came before, even when the
      // name is empty.
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

Status ParseQuery(std::string_view raw, QueryValues& out) {
  Status first;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name.ok() || !value.ok()) {
      // When both halves of a part fail, the name's error is the one kept.
      if (first.ok()) first = name.ok() ? value.status() : name.status();
      continue;
    }
    out[*std::move(name)].push_back(*std::move(value));
  }
  return first;
}

}  // namespace unicorv::base::strings
