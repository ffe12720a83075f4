// Runs one task over pieces 0..pieces-1 on at most `workers` threads.
#pragma once

#include <functional>

namespace unicorv::client::util::workqueue {

using DoWorkPieceFunc = std::function<void(int piece)>;

// Calls `task` exactly once for every piece, in no fixed order or thread,
// and returns when every call has returned. Runs on the calling thread and
// at most min(workers, pieces) - 1 helper threads, kept between calls;
// nothing runs when either is not positive. A piece may call Parallelize
// itself. A piece that panics is reported as every guarded unit of work
// is; when the panic goes on (the process crash policy), it goes on from
// this call once every other piece has returned.
void Parallelize(int workers, int pieces, const DoWorkPieceFunc& task);

}  // namespace unicorv::client::util::workqueue
