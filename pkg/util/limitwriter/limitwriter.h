// A writer that stops after a byte budget.
//
// Thread safety: one writer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::util::limitwriter {

// The byte-stream writer contract: writes `data`, returns how many bytes
// went out.
using WriteFunc = std::function<base::Result<size_t>(std::string_view data)>;

inline constexpr base::ErrorKind kErrWriteLimit{base::Code::kResourceExhausted, "maximum write"};
inline const base::Status& ErrWriteLimit() { return base::Sentinel<kErrWriteLimit>(); }

class LimitWriter {
 public:
  LimitWriter(WriteFunc w, int64_t limit) : w_(std::move(w)), n_(limit) {}
  // Writes at most what the budget allows; once it is used up, the result
  // is ErrWriteLimit together with the count written.
  struct Written {
    size_t n = 0;
    base::Status err;
  };
  Written Write(std::string_view data);

 private:
  WriteFunc w_;
  int64_t n_;
};

}  // namespace unicorv::pkg::util::limitwriter
