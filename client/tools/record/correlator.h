// The correlator a sink writer passes each event through before writing it:
// a filter (by default keeps all), an aggregator that folds a burst of
// similar events about one object into one combined event, and a logger that
// turns the repetition of an event already written into a patch of the
// stored event (count, last timestamp, message). Two bounded caches of 4096
// keys bound its memory.
//
// Thread safety: the aggregator and the logger each lock their cache.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "client/pkg/api/api.h"
#include "client/tools/record/lru.h"

namespace unicorv::client::tools::record {

namespace api = client::pkg::api;
namespace metav1 = machinery::apis::meta::v1;

inline constexpr int kMaxLruCacheEntries = 4096;
inline constexpr unsigned kDefaultAggregateMaxEvents = 10;
inline constexpr unsigned kDefaultAggregateIntervalInSeconds = 600;

// True: the event is skipped.
using EventFilterFunc = std::function<bool(const api::Event&)>;
bool DefaultEventFilterFunc(const api::Event&);

struct AggregateKeys {
  std::string aggregate;  // the group
  std::string local;      // what tells group members apart
};
using EventAggregatorKeyFunc = std::function<AggregateKeys(const api::Event&)>;
using EventAggregatorMessageFunc = std::function<std::string(const api::Event&)>;
// Groups by source, object (without field path), type and reason; the
// message tells members apart.
AggregateKeys EventAggregatorByReasonFunc(const api::Event& e);
std::string EventAggregatorByReasonMessageFunc(const api::Event& e);

// Source, object (with field path), type, reason and message.
std::string GetEventKey(const api::Event& e);

// "<name>.<t in Unix nanoseconds, lower-case hex>".
std::string EventName(const std::string& object_name, base::clock::Time t);
metav1::Time ToAPITime(base::clock::Time t);

class EventAggregator {
 public:
  // `clock` must outlive the aggregator.
  EventAggregator(int cache_size, EventAggregatorKeyFunc key_func, EventAggregatorMessageFunc message_func,
                  unsigned max_events, unsigned max_interval_seconds, base::clock::Clock* clock);

  // The event to pass on (the new one, or once the group has max_events
  // distinct messages in its window, a combined one) and the key to log it
  // under.
  std::pair<api::Event, std::string> EventAggregate(const api::Event& e);

 private:
  struct Record {
    std::set<std::string> local_keys;
    base::clock::Time last_timestamp{};
  };
  const EventAggregatorKeyFunc key_func_;
  const EventAggregatorMessageFunc message_func_;
  const unsigned max_events_, max_interval_seconds_;
  base::clock::Clock* clock_;
  base::Mutex mu_;
  LRU<Record> cache_ GUARDED_BY(mu_);
};

class EventLogger {
 public:
  struct Observation {
    api::Event event;
    std::string patch;  // empty: create the event
    base::Status status;
  };
  explicit EventLogger(int cache_size) : cache_(cache_size) {}

  Observation EventObserve(const api::Event& e, const std::string& key);
  // Records the event as the server stored it.
  void UpdateState(const api::Event& e);

 private:
  struct Log {
    int32_t count = 0;
    metav1::Time first_timestamp;
    std::string name, resource_version;
  };
  // What is known of the stored event for `key`; a zero log when nothing
  // is (never seen, or turned over in the cache). Marks the entry used.
  Log LastEventObservationFromCache(const std::string& key) REQUIRES(mu_);

  base::Mutex mu_;
  LRU<Log> cache_ GUARDED_BY(mu_);
};

struct EventCorrelateResult {
  api::Event Event;
  std::string Patch;  // empty: create
  bool Skip = false;
};

class EventCorrelator {
 public:
  // The sink writer's correlator: keeps every event, aggregates by reason
  // (10 messages within 600 s). `clock` (null: the real one) must outlive it.
  explicit EventCorrelator(base::clock::Clock* clock = nullptr);
  EventCorrelator(EventFilterFunc filter, EventAggregator* aggregator, EventLogger* logger);

  // The result is used even with an error status (a patch that could not be
  // made).
  std::pair<EventCorrelateResult, base::Status> EventCorrelate(const api::Event& e);
  void UpdateState(const api::Event& stored) { logger_->UpdateState(stored); }

 private:
  EventFilterFunc filter_;
  std::unique_ptr<EventAggregator> own_aggregator_;
  std::unique_ptr<EventLogger> own_logger_;
  EventAggregator* aggregator_;
  EventLogger* logger_;
};

}  // namespace unicorv::client::tools::record
