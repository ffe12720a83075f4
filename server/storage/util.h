// Small operations every storage backend shares: key coverage, parsing of
// resource versions, and a high-water mark for queue lengths.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "server/storage/errors.h"

namespace unicorv::server::storage {

// True when `key` begins with `prefix` and either they are equal, the prefix
// ends in "/", or the key continues with "/": /a/b is under /a/ and /a, /ab
// is not under /a.
bool KeyHasPathPrefix(std::string_view key, std::string_view prefix);

// "" and "0" give 0; otherwise an unsigned decimal 64-bit number, or an
// InvalidError with one field error at "resourceVersion".
std::pair<uint64_t, Error> ParseWatchResourceVersion(std::string_view rv);
// "" gives 0; otherwise an unsigned decimal 64-bit number, or the parser's
// own error.
base::Result<uint64_t> ParseListResourceVersion(std::string_view rv);
// The unsigned decimal parse both use: `parsing "<text>": invalid syntax`
// or `... value out of range`, of the kind below (a client's mistake when
// the text came from a request).
base::Result<uint64_t> ParseResourceVersionNumber(std::string_view text);
inline constexpr base::ErrorKind kErrBadResourceVersion{base::Code::kInvalidArgument, "invalid resource version"};

// The largest value reported so far (starts at 0). Lock-free.
class HighWaterMark {
 public:
  // True for exactly one caller per new maximum.
  bool Update(int64_t current);
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

}  // namespace unicorv::server::storage
