/*
 * Turns XML text into a tree of elements by recursive descent and offers lookups over that tree. A
 * single cursor moves forward through the input: the document step skips what precedes the root,
 * reads one root and refuses leftovers, while the element step reads a start tag, its attributes
 * and its content, calling itself for children. The first error ends the parse and carries the
 * cursor's byte offset. Escaping text for output stands apart from the parser.
 */
#include "pkg/cloudprovider/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace unicorv::pkg::cloudprovider {

// Looks at direct children only. The pointer refers into `children`, so it is good only while this
// element lives and that vector is not changed.
const XmlElement* XmlElement::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// A missing child and an empty one both give ""; a caller that must tell them apart uses Child.
std::string XmlElement::Text(std::string_view n) const {
  const XmlElement* c = Child(n);
  return c ? c->text : "";
}

std::vector<const XmlElement*> XmlElement::All(std::string_view n) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

// Parsing drops prefixes, so x:href and href may both be stored as href; the first in document
// order wins.
std::string XmlElement::Attr(std::string_view n) const {
  for (const auto& [k, v] : attrs) {
    if (k == n) return v;
  }
  return "";
}

// For <set><item/><item/></set> inside this element, Items("set") gives two pointers. A missing
// list and an empty one both give none.
std::vector<const XmlElement*> XmlElement::Items(std::string_view n) const {
  const XmlElement* c = Child(n);
  return c ? c->All("item") : std::vector<const XmlElement*>{};
}

namespace {

// Holds a view of the input, not a copy, so the text must outlive the parser. i_ stays at or below
// s_.size(), which Peek relies on because substr throws beyond the end.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<XmlElement> Document() {
    SkipMisc();
    if (!Peek("<")) return Fail("no root element");
    UNICORV_ASSIGN_OR_RETURN(auto root, Element(0));
    SkipMisc();
    if (i_ != s_.size()) return Fail("text after the root element");
    return root;
  }

 private:
  // Near the end substr gives a shorter view, which compares unequal, so callers need no length
  // check first.
  bool Peek(std::string_view p) const { return s_.substr(i_, p.size()) == p; }
  base::Status Fail(std::string_view what) const {
    return base::InvalidArgument(fmt::format("xml: {} at offset {}", what, i_));
  }
  void SkipSpace() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Blanks, comments, declarations and processing instructions.
  void SkipMisc() {
    // Loops because blanks and skipped constructs may alternate. One that is never closed moves
    // the cursor to the end of the input, which the caller then sees as running out of text.
    for (;;) {
      SkipSpace();
      if (Peek("<?")) {
        size_t e = s_.find("?>", i_);
        i_ = e == std::string_view::npos ? s_.size() : e + 2;
      } else if (Peek("<!--")) {
        // This form is tested before the plain "<!" one, which would stop at the first '>' inside
        // a comment.
        size_t e = s_.find("-->", i_);
        i_ = e == std::string_view::npos ? s_.size() : e + 3;
      } else if (Peek("<!")) {
        size_t e = s_.find('>', i_);
        i_ = e == std::string_view::npos ? s_.size() : e + 1;
      } else {
        return;
      }
    }
  }
  // Appends to `out` rather than replacing it, so text split by children, comments or CDATA adds
  // up. On failure `out` may already hold part of the text, and the reported offset is that of the
  // cursor, not of the entity.
  base::Status Decode(std::string_view raw, std::string* out) const {
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '&') {
        *out += raw[k];
        continue;
      }
      size_t semi = raw.find(';', k);
      if (semi == std::string_view::npos) return Fail("unterminated entity");
      std::string_view ent = raw.substr(k + 1, semi - k - 1);
      if (ent == "amp") *out += '&';
      else if (ent == "lt") *out += '<';
      else if (ent == "gt") *out += '>';
      else if (ent == "quot") *out += '"';
      else if (ent == "apos") *out += '\'';
      else if (!ent.empty() && ent[0] == '#') {
        // "&#x41;" leaves the digits "41" read as hex, giving 'A'; "&#233;" is read as decimal.
        bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
        unsigned cp = 0;
        auto digits = ent.substr(hex ? 2 : 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The whole reference must be digits: "&#;" and "&#12z;" fail here, as does a number too
        // large for `cp`.
        if (ec != std::errc() || p != digits.data() + digits.size()) return Fail("bad character reference");
        // Writes the code point as UTF-8. For 233 (0xE9) the two-byte branch gives 0xC0|3 = 0xC3
        // and 0x80|0x29 = 0xA9.
        if (cp < 0x80) {
          *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          *out += static_cast<char>(0xC0 | (cp >> 6));
          *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          *out += static_cast<char>(0xE0 | (cp >> 12));
          *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          *out += static_cast<char>(0xF0 | (cp >> 18));
          *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
      } else {
        return Fail("unknown entity");
      }
      // Leaves k on the ';', and the loop's increment steps past it.
      k = semi;
    }
    return base::OkStatus();
  }
  base::Result<XmlElement> Element(int depth) {
    // Bounds the recursion, and so the stack, for hostile or damaged input. The root has depth 0,
    // so 65 levels are accepted.
    if (depth > 64) return Fail("elements nested too deep");
    ++i_;  // '<'
    size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != '>' && s_[i_] != '/') ++i_;
    // Kept with its prefix for the end tag check, while e.name loses it: "ns:vm" is stored as "vm"
    // but must be closed by "ns:vm".
    std::string_view qname = s_.substr(start, i_ - start);
    if (qname.empty()) return Fail("empty element name");
    XmlElement e;
    size_t colon = qname.find(':');
    e.name = std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] == '>' || Peek("/>")) break;
      size_t n0 = i_;
      while (i_ < s_.size() && s_[i_] != '=' && s_[i_] != '>' && s_[i_] != '/' &&
             !std::isspace(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      }
      std::string_view aname = s_.substr(n0, i_ - n0);
      SkipSpace();
      // A '/' that is not part of "/>" ends the name scan at once, so it arrives here as an empty
      // name and is refused.
      if (aname.empty() || !Peek("=")) return Fail("bad attribute");
      ++i_;
      SkipSpace();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return Fail("unquoted attribute value");
      // Searches for the same quote that opened the value, so the other kind may appear inside.
      size_t close = s_.find(s_[i_], i_ + 1);  // quoted values may hold '>'
      if (close == std::string_view::npos) return Fail("unterminated attribute");
      std::string value;
      UNICORV_RETURN_IF_ERROR(Decode(s_.substr(i_ + 1, close - i_ - 1), &value));
      i_ = close + 1;
      size_t acolon = aname.find(':');
      e.attrs.emplace_back(std::string(acolon == std::string_view::npos ? aname : aname.substr(acolon + 1)),
                           std::move(value));
    }
    if (i_ >= s_.size()) return Fail("unterminated start tag");
    if (Peek("/>")) {
      i_ += 2;
      return e;
    }
    ++i_;
    for (;;) {
      size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) return Fail("unterminated element " + e.name);
      // Decoding only up to the next '<' keeps markup out of it; text before and after a child
      // ends up joined in e.text.
      UNICORV_RETURN_IF_ERROR(Decode(s_.substr(i_, lt - i_), &e.text));
      i_ = lt;
      if (Peek("</")) {
        size_t gt = s_.find('>', i_);
        if (gt == std::string_view::npos || s_.substr(i_ + 2, gt - i_ - 2) != qname) {
          return Fail("mismatched end tag for " + e.name);
        }
        i_ = gt + 1;
        break;
      }
      if (Peek("<![CDATA[")) {
        size_t end = s_.find("]]>", i_);
        if (end == std::string_view::npos) return Fail("unterminated CDATA");
        // The 9 is the length of "<![CDATA[". The content is copied undecoded, so "&amp;" inside
        // stays as five characters.
        e.text += s_.substr(i_ + 9, end - i_ - 9);
        i_ = end + 3;
        continue;
      }
      if (Peek("<!--") || Peek("<?")) {
        SkipMisc();
        continue;
      }
      UNICORV_ASSIGN_OR_RETURN(auto child, Element(depth + 1));
      e.children.push_back(std::move(child));
    }
    // Text around child elements is layout only.
    if (!e.children.empty()) {
      // Indentation between children is dropped, but if any other character is present the whole
      // text stays, blanks included. An element without children keeps its blank text.
      bool blank = std::all_of(e.text.begin(), e.text.end(), [](unsigned char c) { return std::isspace(c); });
      if (blank) e.text.clear();
    }
    return e;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The tree owns copies of its strings, so `text` need not outlive the call.
base::Result<XmlElement> ParseXml(std::string_view text) { return Parser(text).Document(); }

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each input character is replaced once and the output is not scanned again, so the '&' of an
    // added "&lt;" is not escaped a second time.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace unicorv::pkg::cloudprovider
