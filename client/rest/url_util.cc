/*
 * Builds and takes apart the text pieces of a request: joined paths, query parameters and media
 * types. Paths and queries rely on base::strings, while ParseMediaType walks its input once, left
 * to right, and stops at the first malformed piece. The functions share no state and report
 * failure through the returned status.
 */
#include "client/rest/url_util.h"

#include <cctype>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"

namespace unicorv::client::rest {
namespace {

// Visible ASCII except the listed separators. Space, control characters, DEL and bytes from 0x80
// up are refused.
bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

// Empty input is answered here, so it stays empty whatever base's clean makes of it.
std::string CleanPath(std::string_view p) { return p.empty() ? std::string() : base::strings::CleanPath(p); }

// For {"/apis", "", "g/", "v1"} the empty element is skipped, the join gives "/apis/g//v1" and the
// clean makes it "/apis/g/v1".
std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::vector<std::string> v;
  for (auto e : elems) v.emplace_back(e);
  return JoinPath(v);
}

base::Status ParseQueryInto(std::string_view raw, Params* p) {
  // Parsed into a separate map first, so a malformed query leaves p as it was.
  Params parsed;
  UNICORV_RETURN_IF_ERROR(base::strings::ParseQuery(raw, parsed));
  for (auto& [k, vs] : parsed) (*p)[k] = std::move(vs);
  return base::OkStatus();
}

base::Result<MediaType> ParseMediaType(std::string_view v) {
  auto bad = [&](std::string_view why) {
    return base::InvalidArgument("mime: " + std::string(why) + " in " + base::strings::Quote(v));
  };
  size_t semi = v.find(';');
  std::string_view type = base::strings::TrimSpace(v.substr(0, semi));
  auto slash = type.find('/');
  if (type.empty()) return bad("no media type");
  for (size_t i = 0; i < type.size(); i++) {
    if (i == slash) continue;
    if (!TokenChar(static_cast<unsigned char>(type[i]))) return bad("expected token after slash");
  }
  // Turns away "json", "/json" and "text/": both sides of the slash need at least one character.
  if (slash == std::string_view::npos || slash == 0 || slash == type.size() - 1 ||
      type.find('/', slash + 1) != std::string_view::npos) {
    return bad("expected slash after first token");
  }
  MediaType mt;
  mt.type = base::strings::ToLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // Each pass takes one name=value and its semicolon, so a trailing ";" is accepted. From `a/b;
  // Q="x\"y"; r=1` come q = x"y and r = 1.
  while (!base::strings::TrimSpace(rest).empty()) {
    rest = base::strings::TrimSpace(rest);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return bad("invalid media parameter");
    std::string_view name = base::strings::TrimSpace(rest.substr(0, eq));
    if (name.empty()) return bad("invalid media parameter");
    for (unsigned char c : name) {
      if (!TokenChar(c)) return bad("invalid media parameter");
    }
    rest = rest.substr(eq + 1);
    std::string value;
    size_t i = 0;
    if (!rest.empty() && rest[0] == '"') {
      for (i = 1; i < rest.size() && rest[i] != '"'; i++) {
        // Skips the backslash and takes the next character literally, so an escaped quote does not
        // end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) i++;
        value += rest[i];
      }
      if (i >= rest.size()) return bad("unterminated quoted parameter");
      i++;
    } else {
      while (i < rest.size() && TokenChar(static_cast<unsigned char>(rest[i]))) value += rest[i++];
      if (value.empty()) return bad("invalid media parameter");
    }
    std::string_view after = base::strings::TrimSpace(rest.substr(i));
    if (!after.empty() && after[0] != ';') return bad("invalid media parameter");
    // A repeated name keeps its last value.
    mt.params[base::strings::ToLower(name)] = value;
    rest = after.empty() ? after : after.substr(1);
  }
  return mt;
}

}  // namespace unicorv::client::rest
