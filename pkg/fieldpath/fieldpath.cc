#include "pkg/fieldpath/fieldpath.h"

#include <fmt/format.h>

namespace unicorv::pkg::fieldpath {
namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) return *r = c, 1;
  if ((c & 0xE0) == 0xC0) n = 2, *r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, *r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, *r = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    *r = (*r << 6) | (d & 0x3F);
  }
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return 0;
  return n;
}

// Printable: not a control character (C0, DEL, C1) nor a formatting or
// separator code point outside plain space.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    switch (r) {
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
        if (IsPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  return out + "\"";
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + QuoteText(v) + "\n";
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
