/*
 * Turns a Range header into half-open byte spans and writes the headers and boundary lines that
 * describe them, along with converting HTTP dates. ParseByteRanges splits the list and hands each
 * element to ParseOneRange, which separates bad syntax from a valid range outside the body. The
 * spans it returns are clipped and never empty, which RangesLength and ContentRange rely on when
 * they subtract.
 */
#include "base/http/ranges.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

namespace unicorv::base::http {
namespace {

// Marks a well-formed range that selects nothing. ParseByteRanges drops it and goes on, whereas
// nullopt rejects the whole header.
constexpr uint64_t kPastEnd = UINT64_MAX;

// One range "a-b", "a-" or "-n" of a body of `size` bytes; `first` is
// kPastEnd when it lies past the end; nullopt for bad syntax.
std::optional<ByteRange> ParseOneRange(std::string_view v, uint64_t size) {
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits: from_chars accepts no plus sign or leading space, a stopped
    // parse leaves end short, and a number beyond 64 bits sets ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  if (a.empty()) {  // the last n bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{kPastEnd, 0};
    // With size 10, "-3" gives [7, 10) and "-20" is cut to [0, 10).
    return ByteRange{size - std::min(*n, size), size};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // An empty body must not compute 0 - 1, which would wrap. Its ranges are caught by the check
  // against size below.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    // Compared before clipping, so "5-3" is bad syntax, while "12-20" of 10 bytes is merely past
    // the end. "8-20" becomes [8, 10).
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) return ByteRange{kPastEnd, 0};
  return ByteRange{*first, last + 1};
}

}  // namespace

std::optional<std::vector<ByteRange>> ParseByteRanges(std::string_view v, uint64_t size) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  std::vector<ByteRange> out;
  for (;;) {
    size_t comma = v.find(',');
    std::string_view one = v.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    // Empty list elements are skipped: "bytes=0-1,,4-5" has two ranges.
    if (!one.empty()) {
      auto span = ParseOneRange(one, size);
      if (!span) return std::nullopt;
      if (span->first != kPastEnd) out.push_back(*span);
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

uint64_t RangesLength(const std::vector<ByteRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.end - r.first;
  return n;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  // The header's last position is inclusive, hence end - 1; a range with end 0 would wrap.
  return fmt::format("bytes {}-{}/{}", r.first, r.end - 1, size);
}

std::string NewMultipartBoundary() {
  unsigned char random[15];
  if (RAND_bytes(random, sizeof random) != 1) {
    for (auto& b : random) b = 0;
  }
  std::string boundary;
  for (unsigned char b : random) boundary += fmt::format("{:02x}", b);
  return boundary;
}

std::string MultipartPartHead(std::string_view boundary, size_t index, const ByteRange& r, uint64_t size,
                              std::string_view content_type) {
  // The line break before a later boundary ends the previous part's body. The first part has none
  // to end.
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", index ? "\r\n" : "", boundary,
                     ContentRange(r, size), content_type);
}

std::string MultipartClose(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view v) {
  std::tm tm{};
  std::string s(v);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return timegm(&tm);
}

}  // namespace unicorv::base::http
