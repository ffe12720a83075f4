// Splits a byte stream of concatenated JSON objects (JSON white space between
// them allowed) into the objects' texts as their bytes arrive, without
// parsing them: braces inside strings and escaped quotes are followed.
//
// Thread safety: one splitter per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::machinery::util::framer {

class JsonObjectSplitter {
 public:
  explicit JsonObjectSplitter(size_t max_object_bytes = 1 << 20) : max_(max_object_bytes) {}
  // Hands each object `data` completes to `each`, in order, as it is
  // completed; stops at the first error of `each`. InvalidArgument for a byte
  // other than white space or "{" between objects; ResourceExhausted for an
  // object longer than the limit. After an error the splitter is spent.
  base::Status Feed(std::string_view data, const std::function<base::Status(std::string)>& each);
  // The objects completed by `data`, in order; none when `data` also holds
  // an error.
  base::Result<std::vector<std::string>> Feed(std::string_view data);

 private:
  size_t max_;
  std::string cur_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace unicorv::machinery::util::framer
