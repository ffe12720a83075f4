/*
 * Splits, trims, lower-cases and parses byte strings without consulting a locale. Split and Trim
 * return views into the caller's text, which must outlive them, while ToLower returns its own
 * copy. ToLower and EqualFold fold only the bytes A to Z, by the same rule.
 */
#include "base/strings/text.h"

#include <algorithm>
#include <charconv>

namespace unicorv::base::strings {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Room for every part at once: a path's few parts grew the list four times.
  out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), sep)) + 1);
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Nothing but trimmed bytes: the empty result still points into s, at its end.
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  std::string_view digits = s;
  // The sign is set aside only to check that a digit follows it, which turns away "+-5" before the
  // plus is skipped below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars reads a minus sign but no plus sign.
  const char* b = s.front() == '+' ? digits.data() : s.data();
  const char* e = s.data() + s.size();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(b, e, n);
  // Leftover text, as in "1.5", stops p short of e; a value past int64_t sets ec.
  if (ec != std::errc() || p != e) return std::nullopt;
  return n;
}

}  // namespace unicorv::base::strings
