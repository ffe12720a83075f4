/*
 * Copies HTML into a new string while passing link values through a callback, and packs and
 * unpacks gzip bodies. RewriteHTML goes from one '<' to the next, copies what is no start tag, and
 * has ParseTag split the rest into names and unescaped values. Values are unescaped before the
 * callback and escaped again on output, so the two steps must stay paired. Only constant tables
 * outlive a call. The gzip pair shares nothing with the HTML code and works on whole bodies in
 * memory.
 */
#include "server/util/proxy/html.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/utf8.h"

namespace unicorv::server::util::proxy {

namespace {

// Element -> attributes that hold URLs.
const std::map<std::string, std::set<std::string>, std::less<>>& LinkAttributes() {
  // Built on the first call and never freed, so a lookup during program exit still finds it. Keys
  // are in lower case because ParseTag lowers the names that are looked up here.
  static const auto* table = new std::map<std::string, std::set<std::string>, std::less<>>{
      {"a", {"href"}},
      {"applet", {"codebase"}},
      {"area", {"href"}},
      {"audio", {"src"}},
      {"base", {"href"}},
      {"blockquote", {"cite"}},
      {"body", {"background"}},
      {"button", {"formaction"}},
      {"command", {"icon"}},
      {"del", {"cite"}},
      {"embed", {"src"}},
      {"form", {"action"}},
      {"frame", {"longdesc", "src"}},
      {"head", {"profile"}},
      {"html", {"manifest"}},
      {"iframe", {"longdesc", "src"}},
      {"img", {"longdesc", "src", "usemap"}},
      {"input", {"src", "usemap", "formaction"}},
      {"ins", {"cite"}},
      {"link", {"href"}},
      {"object", {"classid", "codebase", "data", "usemap"}},
      {"q", {"cite"}},
      {"script", {"src"}},
      {"source", {"src"}},
      {"video", {"poster", "src"}},
  };
  return *table;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A numeric character reference at v[i] ("&#38;", "&#x26;", the ';' may
// be left out): its length, with the character appended; 0 when there is none.
size_t NumericReference(std::string_view v, size_t i, std::string& out) {
  // Starts past "&#", which the caller has already matched.
  size_t j = i + 2;
  const bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  uint32_t cp = 0;
  for (; j < v.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(v[j]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) break;
    const uint32_t d = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    // The largest value reached is 0x10FFFF * 16 + 15, which fits in 32 bits, so a long run of
    // digits cannot wrap round to a valid character.
    cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + d;  // past the last character: kept past it
  }
  // "&#x;" has no digits: out is untouched, and Unescape copies the '&' as a plain character.
  if (j == digits) return 0;
  if (j < v.size() && v[j] == ';') ++j;
  // Zero is replaced by U+FFFD, so no NUL gets into the value. The length returned covers the ';'
  // if there is one: 5 for "&#38;", 4 for "&#47" at the end.
  base::strings::AppendRune(out, cp == 0 ? 0xFFFD : cp);
  return j - i;
}

// Makes one pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string Unescape(std::string_view v) {
  // The entities a URL attribute meets, and every numeric reference (what
  // HTMLEscape writes among them), so that a value written back escaped
  // reads as it did; other named entities stay as written.
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool hit = false;
    if (v[i] == '&' && v.substr(i, 2) == "&#") {
      if (size_t n = NumericReference(v, i, out)) {
        i += n;
        continue;
      }
    }
    if (v[i] == '&') {
      for (const auto& [text, c] : kEntities) {
        if (v.substr(i, text.size()) == text) {
          out += c;
          i += text.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += v[i++];
  }
  return out;
}

// has_value tells a bare name from one followed by '=', so that a rebuilt tag writes a bare name
// back bare.
struct Attr {
  std::string name, value;
  bool has_value = false;
};

// Parses the tag at html[start] ('<' then a letter); returns its end (one
// past '>') or npos when it does not close.
size_t ParseTag(std::string_view html, size_t start, std::string& name, std::vector<Attr>& attrs, bool& self_closing) {
  // name and attrs are appended to, so the caller must pass them in empty. Attributes keep their
  // order, and repeated ones are all kept.
  size_t i = start + 1;
  while (i < html.size() && !IsSpace(html[i]) && html[i] != '>' && html[i] != '/') name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++])));
  self_closing = false;
  for (;;) {
    while (i < html.size() && (IsSpace(html[i]) || (html[i] == '/' && i + 1 < html.size() && html[i + 1] != '>'))) ++i;
    if (i >= html.size()) return std::string_view::npos;
    if (html[i] == '>') return i + 1;
    if (html[i] == '/' && i + 1 < html.size() && html[i + 1] == '>') {
      self_closing = true;
      return i + 2;
    }
    Attr a;
    while (i < html.size() && !IsSpace(html[i]) && html[i] != '>' && html[i] != '=' &&
           !(html[i] == '/' && i + 1 < html.size() && html[i + 1] == '>')) {
      a.name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++])));
    }
    while (i < html.size() && IsSpace(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && IsSpace(html[i])) ++i;
      a.has_value = true;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char q = html[i++];
        // Only the same quote ends the value, so it may hold '>', spaces and the other kind of
        // quote. Without a closing quote the whole tag counts as unclosed.
        size_t end = html.find(q, i);
        if (end == std::string_view::npos) return std::string_view::npos;
        a.value = Unescape(html.substr(i, end - i));
        i = end + 1;
      } else {
        // An unquoted value runs to a space or '>', so in href=/x/> the last slash belongs to the
        // value and the tag is not self-closing.
        size_t s = i;
        while (i < html.size() && !IsSpace(html[i]) && html[i] != '>') ++i;
        a.value = Unescape(html.substr(s, i - s));
      }
    }
    if (a.name.empty()) {
      ++i;  // a stray character: passed over
      continue;
    }
    attrs.push_back(std::move(a));
  }
}

}  // namespace

std::string RewriteHTML(std::string_view html, const std::function<std::string(std::string_view)>& rewrite) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    // Tested before the other "<!" forms, because a '>' inside a comment does not end it. An
    // unclosed comment takes in the rest of the text.
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    bool start_tag = i + 1 < html.size() && std::isalpha(static_cast<unsigned char>(html[i + 1]));
    if (!start_tag) {
      // End tags, doctypes, a lone '<': as they came, up to their '>'.
      size_t end = html[i + 1 < html.size() ? i + 1 : i] == '!' || (i + 1 < html.size() && html[i + 1] == '/')
                       ? html.find('>', i)
                       : std::string_view::npos;
      // With no '>' to stop at, only the '<' itself is copied and the search goes on behind it: in
      // "1 < 2 and ..." a later tag is still found. Each turn moves i by at least one.
      size_t stop = end == std::string_view::npos ? i + 1 : end + 1;
      out.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    std::string name;
    std::vector<Attr> attrs;
    bool self_closing = false;
    size_t end = ParseTag(html, i, name, attrs, self_closing);
    // The text ended inside the tag: what was parsed is dropped and the rest is copied unchanged.
    if (end == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    auto it = LinkAttributes().find(name);
    bool touched = false;
    if (it != LinkAttributes().end()) {
      for (auto& a : attrs) {
        if (a.has_value && it->second.count(a.name)) {
          a.value = rewrite(a.value);
          touched = true;
        }
      }
    }
    // One rewritten attribute has the whole tag rebuilt, so its other attributes change form too:
    // Class=c comes out as class="c". An untouched tag keeps its exact bytes.
    if (touched) {
      out += "<" + name;
      for (const auto& a : attrs) {
        out += " " + a.name;
        if (a.has_value) out += "=\"" + base::strings::HTMLEscape(a.value) + "\"";
      }
      out += self_closing ? "/>" : ">";
    } else {
      out.append(html.substr(i, end - i));
    }
    i = end;
    // Script text such as "a<b" would otherwise be parsed as a tag.
    if ((name == "script" || name == "style") && !self_closing) {
      // Raw text: no tags inside until the element's end tag.
      std::string close = "</" + name;
      size_t stop = i;
      for (;;) {
        stop = html.find("</", stop);
        if (stop == std::string_view::npos) break;
        // Compared in lower case, so "</SCRIPT" ends the element as well. The search stops at the
        // end tag's '<', and the main loop then copies that tag.
        if (base::strings::ToLower(html.substr(stop, close.size())) == close) break;
        stop += 2;
      }
      if (stop == std::string_view::npos) stop = html.size();
      out.append(html.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

base::Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip format only, so other data fails in
  // the first inflate call.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Internal("gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16 << 10];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return base::InvalidArgument("errorf making gzip reader: " + std::string(z.msg ? z.msg : "broken stream"));
    }
    out.append(buf, sizeof(buf) - z.avail_out);
    // Checked after each buffer, so out passes the limit by at most 16 KiB before the call gives
    // up.
    if (out.size() > limit) {
      inflateEnd(&z);
      return base::ResourceExhausted("gzip: body over " + std::to_string(limit) + " bytes");
    }
    // Input used up with room left in the buffer means the stream was cut short. With a full
    // buffer, output may still be waiting, so the loop goes round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return base::InvalidArgument("errorf making gzip reader: unexpected EOF");
    }
    // A compressor that flushed as it went wrote several members: the body
    // is all of them. Bytes that begin no member (padding) end it.
    if (rc == Z_STREAM_END && z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
      // The reset leaves next_in and avail_in alone, so reading goes on where the last member
      // ended. out is kept too, so the limit covers the sum: two members of 600 bytes fail a limit
      // of 1000.
      if (inflateReset(&z) != Z_OK) {
        inflateEnd(&z);
        return base::Internal("gzip: cannot start");
      }
      // Without this the loop would end after the first member.
      rc = Z_OK;
    }
  }
  inflateEnd(&z);
  return out;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Internal("gzip: cannot start");
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16 << 10];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    // All input is there from the start, so Z_FINISH is passed each time. Z_OK then means that the
    // buffer filled up and more output follows, and Z_STREAM_END ends the loop.
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc == Z_OK);
  // Comes before the result is checked, so zlib's state is freed on failure too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Internal("gzip: cannot compress");
  return out;
}

}  // namespace unicorv::server::util::proxy
