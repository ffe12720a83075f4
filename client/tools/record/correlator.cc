/*
 * Decides for each event whether it is skipped, created as new or sent as a patch of one already
 * logged. EventCorrelate runs the filter, then the aggregator, then the logger. The aggregator
 * also picks the key the logger counts under, which is what makes different messages of a combined
 * group count as one event. After a successful write the caller hands the stored event to
 * UpdateState, so that later repeats build on the server's name and version.
 */
#include "base/mutex.h"
#include "client/tools/record/correlator.h"

#include <fmt/format.h>

#include "machinery/reflect/json.h"
#include "machinery/util/strategicpatch/patch.h"

namespace unicorv::client::tools::record {

using namespace std::chrono;

bool DefaultEventFilterFunc(const api::Event&) { return false; }

// Message and field path stay out of the group key, so events about two containers of one pod fall
// into one group if the rest matches.
AggregateKeys EventAggregatorByReasonFunc(const api::Event& e) {
  const auto& o = e.InvolvedObject;
  return {e.Source.Component + e.Source.Host + o.Kind + o.Namespace + o.Name + std::string(o.UID) + o.APIVersion +
              e.Type + e.Reason,
          e.Message};
}

std::string EventAggregatorByReasonMessageFunc(const api::Event& e) {
  return "(combined from similar events): " + e.Message;
}

std::string GetEventKey(const api::Event& e) {
  const auto& o = e.InvolvedObject;
  return e.Source.Component + e.Source.Host + o.Kind + o.Namespace + o.Name + o.FieldPath + std::string(o.UID) +
         o.APIVersion + e.Type + e.Reason + e.Message;
}

// For example, "web-1" at 1500000000 s plus 1 ns gives "web-1.14d1120d7b160001".
std::string EventName(const std::string& object_name, base::clock::Time t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:x}", object_name, ns);
}

metav1::Time ToAPITime(base::clock::Time t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return metav1::Time::Unix(0, ns);
}

EventAggregator::EventAggregator(int cache_size, EventAggregatorKeyFunc key_func,
                                 EventAggregatorMessageFunc message_func, unsigned max_events,
                                 unsigned max_interval_seconds, base::clock::Clock* clock)
    : key_func_(std::move(key_func)),
      message_func_(std::move(message_func)),
      max_events_(max_events),
      max_interval_seconds_(max_interval_seconds),
      clock_(clock),
      cache_(cache_size) {}

// Below the limit the event passes unchanged under its own full key. At the limit a new event is
// built and returned under the group key, so its repeats are counted together whatever their
// messages say.
std::pair<api::Event, std::string> EventAggregator::EventAggregate(const api::Event& e) {
  const base::clock::Time now = clock_->Now();
  std::string event_key = GetEventKey(e);
  AggregateKeys keys = key_func_(e);
  base::MutexLock l(mu_);
  Record record;
  // Works on a copy, so the changed record has to be put back with Add below, or the group would
  // forget this event.
  if (Record* held = cache_.Get(keys.aggregate)) record = *held;
  // The window slides: it is measured from the group's last event.
  if (now - record.last_timestamp > seconds(max_interval_seconds_)) record.local_keys.clear();
  // A set, so repeating a message does not bring the group nearer the limit. The comparison above
  // is strict: a gap of exactly the interval still belongs to the window.
  record.local_keys.insert(keys.local);
  record.last_timestamp = now;
  bool combine = record.local_keys.size() >= max_events_;
  // Drops the smallest message in string order, not the oldest, which leaves the set one below the
  // limit. With a limit of 10, nine stay, so the next unseen message combines again, while one of
  // the nine still passes as itself.
  if (combine) record.local_keys.erase(record.local_keys.begin());
  cache_.Add(keys.aggregate, record);
  if (!combine) return {e, std::move(event_key)};

  api::Event agg;
  // The fresh name lasts only for the group's first combined event; for later ones EventObserve
  // puts back the logged name.
  agg.ObjectMeta.Name = EventName(e.InvolvedObject.Name, now);
  agg.ObjectMeta.Namespace = e.ObjectMeta.Namespace;
  agg.Count = 1;
  agg.FirstTimestamp = agg.LastTimestamp = ToAPITime(now);
  agg.InvolvedObject = e.InvolvedObject;
  agg.Message = message_func_(e);
  agg.Type = e.Type;
  agg.Reason = e.Reason;
  agg.Source = e.Source;
  return {std::move(agg), std::move(keys.aggregate)};
}

// With no log for the key the event comes back as it is with an empty patch, meaning create.
// Otherwise it takes over the logged identity and gets a patch.
EventLogger::Observation EventLogger::EventObserve(const api::Event& e, const std::string& key) {
  Observation out{e, "", base::OkStatus()};
  base::MutexLock l(mu_);
  const Log last = LastEventObservationFromCache(key);
  // A count of zero stands for an unknown key, as the lookup returns a default Log then.
  if (last.count > 0) {
    api::Event& ev = out.event;
    ev.ObjectMeta.Name = last.name;
    ev.ObjectMeta.ResourceVersion = last.resource_version;
    ev.FirstTimestamp = last.first_timestamp;
    ev.Count = last.count + 1;
    // The old form lacks what the patch is to carry: count, last timestamp
    // and message.
    api::Event old = ev;
    // Emptying these fields in the old form forces them into the patch even when they did not
    // change, such as a message repeated word for word.
    old.Count = 0;
    old.LastTimestamp = metav1::Time::Unix(0, 0);
    old.Message.clear();
    auto old_json = machinery::reflect::ToJson(old);
    auto new_json = machinery::reflect::ToJson(ev);
    auto patch = machinery::util::strategicpatch::CreateTwoWayMergePatch(
        old_json.ok() ? *old_json : "{}", new_json.ok() ? *new_json : "{}", machinery::reflect::TypeOf<api::Event>());
    if (patch.ok()) {
      out.patch = *std::move(patch);
    } else {
      // The patch stays empty, but the event with its raised count is still returned and logged.
      out.status = patch.status();
    }
  }
  // Logged before any write has happened, so the count rises with each observation: 1, 2, 3.
  cache_.Add(key, Log{out.event.Count, out.event.FirstTimestamp, out.event.ObjectMeta.Name,
                      out.event.ObjectMeta.ResourceVersion});
  return out;
}

EventLogger::Log EventLogger::LastEventObservationFromCache(const std::string& key) {
  // Returns a copy, so the caller holds no pointer into the cache when it adds to it afterwards.
  if (const Log* held = cache_.Get(key)) return *held;
  return {};
}

// Replaces what EventObserve logged under this key with the values in the event passed in,
// including its resource version.
void EventLogger::UpdateState(const api::Event& e) {
  std::string key = GetEventKey(e);
  base::MutexLock l(mu_);
  cache_.Add(key, Log{e.Count, e.FirstTimestamp, e.ObjectMeta.Name, e.ObjectMeta.ResourceVersion});
}

EventCorrelator::EventCorrelator(base::clock::Clock* clock) {
  if (!clock) clock = &base::clock::RealClock::Get();
  filter_ = DefaultEventFilterFunc;
  own_aggregator_ = std::make_unique<EventAggregator>(kMaxLruCacheEntries, EventAggregatorByReasonFunc,
                                                      EventAggregatorByReasonMessageFunc, kDefaultAggregateMaxEvents,
                                                      kDefaultAggregateIntervalInSeconds, clock);
  own_logger_ = std::make_unique<EventLogger>(kMaxLruCacheEntries);
  aggregator_ = own_aggregator_.get();
  logger_ = own_logger_.get();
}

// The own_ pointers stay null here: the caller keeps ownership, and both objects must outlive the
// correlator.
EventCorrelator::EventCorrelator(EventFilterFunc filter, EventAggregator* aggregator, EventLogger* logger)
    : filter_(std::move(filter)), aggregator_(aggregator), logger_(logger) {}

std::pair<EventCorrelateResult, base::Status> EventCorrelator::EventCorrelate(const api::Event& e) {
  // Filtering comes first, so a skipped event neither counts towards its group nor is logged. An
  // empty filter function keeps everything.
  if (filter_ && filter_(e)) return {EventCorrelateResult{.Skip = true}, base::OkStatus()};
  auto [aggregated, key] = aggregator_->EventAggregate(e);
  auto obs = logger_->EventObserve(aggregated, key);
  return {EventCorrelateResult{std::move(obs.event), std::move(obs.patch), false}, std::move(obs.status)};
}

}  // namespace unicorv::client::tools::record
