// An in-memory pipe from a producer thread to a reader: the producer's bytes
// are handed over in pieces, at most `kPipeBytes` held at once, so a large
// image (a database snapshot) is never held whole.
//
// Thread safety: one writer and one reader thread; either side may close at
// any time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>

#include "base/status.h"
#include "hoard/pkg/ioutil/ioutil.h"

namespace unicorv::hoard::pkg::ioutil {

inline constexpr size_t kPipeBytes = 256 << 10;

// A reader of what `produce` writes to its stream, run on a thread of its
// own that starts at once. Read fills up to n bytes, waiting until n are
// there or the producer ended; 0 at the end; the producer's error once it
// failed. Close (or dropping the reader) makes the producer's later writes
// fail and waits for it to end.
std::unique_ptr<ReadCloser> NewPipeReader(std::function<base::Status(std::ostream&)> produce);

}  // namespace unicorv::hoard::pkg::ioutil
