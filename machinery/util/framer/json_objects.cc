/*
 * Finds where each top-level object ends by counting open brackets of both kinds and following
 * strings and escapes, byte by byte. That state lives in the members, so a piece may end anywhere,
 * even between a backslash and the byte it escapes.
 */
#include "machinery/util/framer/json_objects.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::machinery::util::framer {

base::Status JsonObjectSplitter::Feed(std::string_view data, const std::function<base::Status(std::string)>& each) {
  for (char c : data) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{') {
        return base::InvalidArgument(
            fmt::format("invalid character {} looking for beginning of value", base::strings::Quote(std::string_view(&c, 1))));
      }
    }
    cur_ += c;
    // Tested as each byte is added, so an object without end is stopped at max_ + 1 bytes and not
    // buffered further.
    if (cur_.size() > max_) return base::ResourceExhausted(fmt::format("JSON object longer than {} bytes", max_));
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        std::string done = std::move(cur_);
        // A moved-from string has an unspecified value, so it is cleared before the next object
        // starts.
        cur_.clear();
        UNICORV_RETURN_IF_ERROR(each(std::move(done)));
      }
    }
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> JsonObjectSplitter::Feed(std::string_view data) {
  std::vector<std::string> out;
  UNICORV_RETURN_IF_ERROR(Feed(data, [&](std::string text) {
    out.push_back(std::move(text));
    return base::OkStatus();
  }));
  return out;
}

}  // namespace unicorv::machinery::util::framer
