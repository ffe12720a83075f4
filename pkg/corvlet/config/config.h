// The pod configuration: one channel per pod source (file, http, api), each
// sending only complete sets of its pods, merged into incremental updates
// (REMOVE, ADD, UPDATE, DELETE, RECONCILE) on one queue of 50 that the
// agent's main loop reads.
//
// Thread safety: each source's sender calls Merge, one per source at a time;
// whole merges are serialised, so the updates of one merge reach the queue
// together.
// Lock order: update lock, pod lock, sources-seen lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "client/tools/record/event.h"
#include "machinery/watch/queue.h"
#include "pkg/corvlet/types/types.h"
#include "pkg/util/config/mux.h"

namespace unicorv::pkg::corvlet::config {

namespace types = ::unicorv::pkg::corvlet::types;
namespace v1 = ::unicorv::pkg::api::v1;
using PodPtr = std::shared_ptr<v1::Pod>;
// Its sender waits while it is full; closing it wakes both ends.
using UpdateQueue = ::unicorv::machinery::watch::Queue<types::PodUpdate>;

inline constexpr size_t kUpdateQueueRoom = 50;

// Sends a source's complete set into its channel; false once the
// configuration is gone.
using SendFunc = std::function<bool(types::PodUpdate)>;

class PodStorage final : public ::unicorv::pkg::util::config::Merger {
 public:
  PodStorage(std::shared_ptr<UpdateQueue> updates, client::tools::record::EventRecorder* recorder)
      : updates_(std::move(updates)), recorder_(recorder) {}

  base::Status Merge(const std::string& source, std::any update) override;
  // Every pod of every source, copied.
  std::vector<PodPtr> MergedState() const;
  bool SourceSeen(const std::string& source) const;

 private:
  struct Lists {
    std::vector<PodPtr> adds, updates, deletes, removes, reconciles;
  };
  Lists MergeLocked(const std::string& source, const types::PodUpdate& change) REQUIRES(pod_mu_);
  // `unchanged`: incoming pods the stored ones already match, neither
  // checked nor applied again. `versions`, when given, takes the resource
  // version of every pod applied, by UID.
  void ApplyPods(const std::string& source, const std::vector<PodPtr>& incoming, std::map<std::string, PodPtr>& old,
                 std::map<std::string, PodPtr>& next, Lists& out, const std::set<const v1::Pod*>& unchanged = {},
                 std::map<std::string, std::string>* versions = nullptr);
  std::vector<PodPtr> FilterInvalid(const std::string& source, const std::vector<PodPtr>& pods,
                                    const std::set<const v1::Pod*>& unchanged);

  base::Mutex update_mu_;
  mutable base::SharedMutex pod_mu_;
  std::map<std::string, std::map<std::string, PodPtr>> pods_ GUARDED_BY(pod_mu_);  // source -> UID -> pod
  // The api source's pods as its last set applied them: UID -> resource version.
  std::map<std::string, std::string> applied_versions_ GUARDED_BY(pod_mu_);
  mutable base::SharedMutex seen_mu_;
  std::set<std::string> sources_seen_ GUARDED_BY(seen_mu_);
  std::shared_ptr<UpdateQueue> updates_;
  client::tools::record::EventRecorder* recorder_;
};

class PodConfig {
 public:
  // `recorder` may be null (no events) and must outlive the configuration.
  explicit PodConfig(client::tools::record::EventRecorder* recorder);
  // Closes the sources' channels and the update queue, and waits for the
  // listeners.
  ~PodConfig();

  // The sending end of `source`'s channel.
  SendFunc Channel(const std::string& source);
  UpdateQueue& Updates() { return *updates_; }
  // Every requested source has sent a set and is in `seen`.
  bool SeenAllSources(const std::set<std::string>& seen) const;
  // Ends the update queue: the main loop's read ends, blocked sends fail.
  void Close() { updates_->Close(); }

 private:
  std::shared_ptr<UpdateQueue> updates_;
  PodStorage storage_;
  mutable base::Mutex sources_mu_;
  std::set<std::string> sources_ GUARDED_BY(sources_mu_);
  std::unique_ptr<::unicorv::pkg::util::config::Mux> mux_;
};

// The main loop's record of the sources it has had an update from.
class SourcesReady {
 public:
  explicit SourcesReady(std::function<bool(const std::set<std::string>&)> fn) : fn_(std::move(fn)) {}
  void AddSource(const std::string& source);
  bool AllReady() const;

 private:
  mutable base::SharedMutex mu_;
  std::set<std::string> seen_ GUARDED_BY(mu_);
  std::function<bool(const std::set<std::string>&)> fn_;
};

}  // namespace unicorv::pkg::corvlet::config
