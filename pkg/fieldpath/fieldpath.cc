#include "pkg/fieldpath/fieldpath.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <utility>

#include "base/log.h"

namespace unicorv::pkg::fieldpath {
namespace {

// The code point of the valid UTF-8 sequence at s[i] and its length; 0 for
// a byte that does not start one (overlong forms, surrogates and values
// above U+10FFFF are not valid).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return {0, 0};
  }
  return {r, n};
}

// Code points above ASCII that print nothing visible: the C1 controls,
// spaces other than the ASCII one, line and paragraph separators, format
// characters and private use.
bool InTable(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

// The C library's UTF-8 locale carries the Unicode character classes; its
// printable class leaves out unassigned code points. Made once, never freed.
locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      base::LogWarning("C.UTF-8 locale unavailable; unassigned code points in label values are not escaped");
    }
    return l;
  }();
  return loc;
}

// Without the locale only the table is known: assigned characters still
// print, and what the table names is still escaped.
bool NonPrinting(char32_t r) {
  if (InTable(r)) return true;
  locale_t loc = UnicodeLocale();
  return loc != static_cast<locale_t>(nullptr) && iswprint_l(static_cast<wint_t>(r), loc) == 0;
}

}  // namespace

std::string QuoteValue(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = DecodeUtf8(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (NonPrinting(r)) {
        out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(r))
                           : fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        i += n;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0x7f) {
          out += "\\u007f";  // a control character above the space prints as a code point
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}


std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + QuoteValue(v) + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

base::Result<std::string> ExtractFieldPathAsString(const machinery::apis::meta::v1::ObjectMeta* meta,
                                                   std::string_view field_path) {
  if (!meta) return std::string();
  if (field_path == "metadata.annotations") return FormatMap(meta->Annotations);
  if (field_path == "metadata.labels") return FormatMap(meta->Labels);
  if (field_path == "metadata.name") return meta->Name;
  if (field_path == "metadata.namespace") return meta->Namespace;
  return base::InvalidArgument(fmt::format("unsupported fieldPath: {}", field_path));
}

}  // namespace unicorv::pkg::fieldpath
