/*
 * Passes data to the wrapped writer until the byte budget is spent.
 */
#include "pkg/util/limitwriter/limitwriter.h"

namespace unicorv::pkg::util::limitwriter {

LimitWriter::Written LimitWriter::Write(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > n_) data = data.substr(0, static_cast<size_t>(std::max<int64_t>(n_, 0)));
  Written out;
  if (n_ > 0) {
    auto r = w_(data);
    if (r.ok()) {
      out.n = *r;
      n_ -= static_cast<int64_t>(*r);
    } else {
      out.err = r.status();
    }
  }
  // Using up the budget exactly also reports the limit: "abc" with 3 left gives n = 3 and the
  // error.
  if (n_ <= 0) out.err = ErrWriteLimit();
  return out;
}

}  // namespace unicorv::pkg::util::limitwriter
