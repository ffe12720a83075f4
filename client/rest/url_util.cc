#include "client/rest/url_util.h"

#include <cctype>

#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::client::rest {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void AppendHex(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return base::InvalidArgument("invalid URL escape " + base::strings::Quote(s.substr(i)));
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return base::InvalidArgument("invalid URL escape " + base::strings::Quote(s.substr(i, 3)));
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (auto seg : base::strings::Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  s += base::strings::Join(out, "/");
  if (s.empty()) return ".";
  return s;
}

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

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const Params& p) {
  std::string out;
  for (const auto& [k, vs] : p) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string EscapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (Unreserved(c) || std::string_view("/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

base::Status ParseQueryInto(std::string_view raw, Params* p) {
  Params parsed;
  for (auto pair : base::strings::Split(raw, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k.ok()) return k.status();
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v.ok()) return v.status();
    parsed[*k].push_back(*v);
  }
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
  if (slash == std::string_view::npos || slash == 0 || slash == type.size() - 1 ||
      type.find('/', slash + 1) != std::string_view::npos) {
    return bad("expected slash after first token");
  }
  MediaType mt;
  mt.type = base::strings::ToLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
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
    mt.params[base::strings::ToLower(name)] = value;
    rest = after.empty() ? after : after.substr(1);
  }
  return mt;
}

}  // namespace unicorv::client::rest
