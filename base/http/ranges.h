// Byte ranges and dates of conditional GETs, shared by the handlers that
// serve a body of known size themselves (documents held in memory, files
// read from disk).
//
// Thread safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::base::http {

// The bytes [first, end) of a body.
struct ByteRange {
  uint64_t first = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of a Range header ("bytes=r1, r2, ..." with "a-b", "a-" and
// "-n") that overlap a body of `size` bytes, in their order, each clipped
// to the body: empty when none does (416), nullopt for another unit or bad
// syntax, which serves the whole body.
std::optional<std::vector<ByteRange>> ParseByteRanges(std::string_view header, uint64_t size);
// How many bytes the ranges ask for, overlaps counted again.
uint64_t RangesLength(const std::vector<ByteRange>& ranges);
// "bytes 0-3/10".
std::string ContentRange(const ByteRange& r, uint64_t size);

// A fresh random boundary for a multipart/byteranges answer.
std::string NewMultipartBoundary();
// What comes before part `index` of a multipart/byteranges body: the
// boundary line and the part's Content-Range and Content-Type.
std::string MultipartPartHead(std::string_view boundary, size_t index, const ByteRange& r, uint64_t size,
                              std::string_view content_type);
// What ends a multipart/byteranges body.
std::string MultipartClose(std::string_view boundary);

// An HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::time_t t);
// The time an HTTP date names; nullopt when the text is none.
std::optional<std::time_t> ParseHTTPDate(std::string_view v);

}  // namespace unicorv::base::http
