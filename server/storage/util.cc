/*
 * Implements the prefix test, the resource version parsers and the running maximum, which share no
 * state. The list and watch parsers both settle the empty text themselves and leave the rest to
 * ParseResourceVersionNumber; the watch form wraps its message in a field error.
 */
#include "server/storage/util.h"

#include <charconv>

#include "base/strings/quote.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::server::storage {

namespace field = machinery::util::validation::field;

bool KeyHasPathPrefix(std::string_view key, std::string_view prefix) {
  // substr clamps to the key's length, so a key shorter than the prefix compares unequal here.
  // Past the next line the key is strictly longer, which makes the index at the end valid.
  if (key.substr(0, prefix.size()) != prefix) return false;
  if (key.size() == prefix.size()) return true;
  if (!prefix.empty() && prefix.back() == '/') return true;
  return key[prefix.size()] == '/';
}

base::Result<uint64_t> ParseResourceVersionNumber(std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Syntax is judged before range. from_chars consumes all the digits even when they overflow, so
  // twenty nines are out of range, while twenty nines and an "x" are invalid syntax. It takes no
  // sign or leading space for an unsigned value, so "+1" and "-1" fail as well.
  if (text.empty() || r.ptr != text.data() + text.size() || r.ec == std::errc::invalid_argument) {
    return base::Status(kErrBadResourceVersion, "parsing " + base::strings::Quote(text) + ": invalid syntax");
  }
  if (r.ec == std::errc::result_out_of_range) {
    return base::Status(kErrBadResourceVersion, "parsing " + base::strings::Quote(text) + ": value out of range");
  }
  return v;
}

std::pair<uint64_t, Error> ParseWatchResourceVersion(std::string_view rv) {
  if (rv.empty() || rv == "0") return {0, {}};
  auto v = ParseResourceVersionNumber(rv);
  if (!v.ok()) {
    return {0, NewInvalidError({field::Invalid(field::NewPath("resourceVersion"), std::string(rv),
                                               v.status().message())})};
  }
  return {*v, {}};
}

base::Result<uint64_t> ParseListResourceVersion(std::string_view rv) {
  if (rv.empty()) return uint64_t{0};
  return ParseResourceVersionNumber(rv);
}

bool HighWaterMark::Update(int64_t current) {
  int64_t old = v_.load();
  while (current > old) {
    // A failed exchange reloads `old`, and the loop condition then decides again. With 5 stored
    // and two callers reporting 7, one exchange succeeds; the other caller sees 7, which is no
    // longer below its own value, and returns false.
    if (v_.compare_exchange_weak(old, current)) return true;
  }
  return false;
}

}  // namespace unicorv::server::storage
