/*
 * Runs keyed work on a shared pool and feeds it pod kills from a bounded queue. TrySend appends a
 * pair and wakes the serial turn, which pops pairs in order and passes each to the runner under
 * its pod's ID. The turn itself never waits for a kill to finish.
 */
#include "pkg/corvlet/podworkers/pod_killer.h"


#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::corvlet::podworkers {

KeyedRunner::~KeyedRunner() {
  base::MutexLock l(mu_);
  done_.Wait(l, [&]() REQUIRES(mu_) { return running_.empty(); });
}

bool KeyedRunner::Start(const std::string& key, std::function<void()> fn) {
  base::MutexLock l(mu_);
  // The key goes in before the submit and covers both queued and running work; a refused submit
  // takes it out again.
  if (!running_.insert(key).second) return false;
  bool queued = pool_.TrySubmit([this, key, fn = std::move(fn)] {
    fn();
    base::MutexLock l(mu_);
    running_.erase(key);
    // Notified under the lock, so the destructor cannot return while this task still uses the
    // members.
    done_.NotifyAll();
  });
  if (!queued) {
    running_.erase(key);
    base::LogError("Work for {} refused: too many kills and removals queued", base::strings::Quote(key));
  }
  return queued;
}

bool KeyedRunner::Running(const std::string& key) {
  base::MutexLock l(mu_);
  return running_.contains(key);
}

bool PodKiller::TrySend(container::PodPair pair) {
  base::SerialTurns* turns;
  {
    base::MutexLock l(mu_);
    if (queue_.size() >= kQueueSize) return false;
    queue_.push_back(std::move(pair));
    turns = turns_.get();
  }
  // Null until Start has run; the pair then just stays queued.
  if (turns) turns->Wake();
  return true;
}

void PodKiller::Run(std::stop_token stop) {
  Start(stop);
  machinery::util::wait::AwaitStop(stop);
  turns_->Close();
}

void PodKiller::Start(std::stop_token stop) {
  auto turns = std::make_unique<base::SerialTurns>(machinery::util::wait::PeriodicPool(), [this, stop] {
    for (;;) {
      // Checked before each pop, so a stop leaves the remaining pairs in the queue.
      if (stop.stop_requested()) return false;
      container::PodPair pair;
      {
        base::MutexLock l(mu_);
        if (queue_.empty()) return false;
        pair = std::move(queue_.front());
        queue_.pop_front();
      }
      Kill(std::move(pair));
    }
  });
  base::SerialTurns* t = turns.get();
  {
    base::MutexLock l(mu_);
    turns_ = std::move(turns);
  }
  // Those pairs found no turns to wake, so without this they would sit until the next TrySend.
  t->Wake();  // what was queued before
}

void PodKiller::Kill(container::PodPair pair) {
  if (!pair.RunningPod) return;
  std::string uid = pair.RunningPod->ID;
  bool started = runner_.Start(uid, [this, pair] {
    const auto& rp = *pair.RunningPod;
    UNICORV_V(2)("Killing unwanted pod {}", base::strings::Quote(rp.Name));
    base::Status s = kill_(pair);
    if (!s.ok()) base::LogError("Failed killing the pod {}: {}", base::strings::Quote(rp.Name), s.message());
  });
  if (!started) {
    UNICORV_V(2)("Pod {} is already being killed", base::strings::Quote(pair.RunningPod->Name));
  }
}

}  // namespace unicorv::pkg::corvlet::podworkers
