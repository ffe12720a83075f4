#include "client/util/workqueue/parallelizer.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace unicorv::client::util::workqueue {

void Parallelize(int workers, int pieces, const DoWorkPieceFunc& task) {
  int threads = std::min(workers, pieces);
  if (threads <= 0) return;
  std::atomic<int> next{0};
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (int i = 0; i < threads; i++) {
    pool.emplace_back([&] {
      for (int piece; (piece = next.fetch_add(1)) < pieces;) task(piece);
    });
  }
}

}  // namespace unicorv::client::util::workqueue
