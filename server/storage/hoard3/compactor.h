// The compactor bounds the store's history: every interval (5 minutes) it
// compacts the store at the revision it saw one interval earlier, so the
// store keeps between one and two intervals of history for watchers that
// resume from a recent version. Compactors sharing a store (in this process
// or in other API servers) agree through a transaction on the version of
// the key "compact_rev_key", so one compaction happens per interval.
//
// One compactor per set of endpoints in the process: an endpoint that has
// had a compactor never gets another.
//
// Thread safety: StartCompactor from any thread; the compactor is a
// base::Service.
#pragma once

#include <memory>
#include <thread>

#include "base/clock/clock.h"
#include "base/service.h"
#include "hoard/clientv3/client.h"
#include "machinery/util/wait/periodic.h"
#include "server/storage/interfaces.h"

namespace unicorv::server::storage::hoard3 {

namespace clientv3 = ::unicorv::hoard::clientv3;

inline constexpr char kCompactRevKey[] = "compact_rev_key";
inline constexpr base::clock::Duration kCompactInterval = std::chrono::minutes(5);

struct CompactResult {
  int64_t time = 0;  // the compaction clock: the version of compact_rev_key
  int64_t rev = 0;   // the revision the next pass compacts at
  base::Status err;
};

// One pass with the compaction time `t` this compactor believes current and
// the revision `rev` it saw at its last pass.
CompactResult Compact(const Context& ctx, clientv3::Client& client, int64_t t, int64_t rev);

class Compactor final : public base::Service {
 public:
  Compactor(std::shared_ptr<clientv3::Client> client, base::clock::Clock& clock, base::clock::Duration interval)
      : client_(std::move(client)), clock_(clock), interval_(interval) {}
  ~Compactor() override { StopAndJoin(); }

 protected:
  base::Status OnStart() override;
  base::Status OnStop() override;

 private:
  // One compaction, `interval_` after the last one ended.
  void Pass();

  std::shared_ptr<clientv3::Client> client_;
  base::clock::Clock& clock_;
  base::clock::Duration interval_;
  int64_t t_ = 0, rev_ = 0;  // the last pass's, only the passes touch them
  std::unique_ptr<machinery::util::wait::Periodic> loop_;  // on the clock's timers
};

// A started compactor for the client, or null when one already runs (or
// ran) for one of its endpoints. Stop it by destroying it.
std::unique_ptr<Compactor> StartCompactor(std::shared_ptr<clientv3::Client> client,
                                          base::clock::Clock& clock = base::clock::RealClock::Get(),
                                          base::clock::Duration interval = kCompactInterval);

}  // namespace unicorv::server::storage::hoard3
