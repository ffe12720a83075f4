/*
 * Sends audit events to a webhook, either within the caller's ProcessEvents or in batches from
 * background threads. In batch mode ProcessEvents only copies events into a bounded queue; a loop
 * thread gathers them until the batch is full or a timer fires, then gives the batch to a sender
 * thread of its own, which posts it with retries. Queue, timer flag and poster sit in a shared
 * state object that timers and senders keep alive. Run must be called for queued events to leave
 * the queue.
 */
#include "server/plugin/pkg/audit/webhook/webhook.h"

#include <deque>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "client/rest/request.h"
#include "machinery/util/runtime/runtime.h"
#include "server/apis/audit/v1alpha1/register.h"
#include "server/audit/metrics.h"
#include "server/audit/scheme.h"
#include "server/util/webhook/webhook.h"

namespace unicorv::server::plugin::pkg::audit::webhook {

namespace auditinternal = apis::audit;
using machinery::util::errors::Error;
using server::audit::HandlePluginError;

namespace {

class WebhookPoster final : public Poster {
 public:
  explicit WebhookPoster(std::shared_ptr<util::webhook::GenericWebhook> w) : webhook_(std::move(w)) {}
  Error Post(const auditinternal::EventList& list) override {
    auto obj = std::make_shared<machinery::runtime::Object>(machinery::runtime::Object::From(list));
    return webhook_->RestClient()->Post().Body(obj).Do().error();
  }

 private:
  std::shared_ptr<util::webhook::GenericWebhook> webhook_;
};

// Copies the events, since the list owns its items while callers pass only pointers.
auditinternal::EventList ListOf(std::span<const auditinternal::Event* const> events) {
  auditinternal::EventList list;
  list.Items.reserve(events.size());
  for (const auto* e : events) list.Items.push_back(*e);
  return list;
}

// The pointers refer into the given vector, so they are good only while it exists and is not
// resized.
std::vector<const auditinternal::Event*> Pointers(const std::vector<auditinternal::Event>& events) {
  std::vector<const auditinternal::Event*> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(&e);
  return out;
}

class BlockingBackend final : public server::audit::Backend {
 public:
  explicit BlockingBackend(std::shared_ptr<Poster> p) : poster_(std::move(p)) {}
  void ProcessEvents(std::span<const auditinternal::Event* const> events) override {
    // One post covers the whole span and is not retried here, so a failure is reported for all its
    // events.
    if (Error err = poster_->Post(ListOf(events))) HandlePluginError("webhook", err.ToStatus(), events);
  }
  base::Status Run(std::stop_token) override { return base::OkStatus(); }

 private:
  std::shared_ptr<Poster> poster_;
};

// Shared by the backend, its loop and its sending tasks.
struct BatchState {
  BatchState(std::shared_ptr<Poster> p, BatchOptions o)
      : poster(std::move(p)), opts(o), clock(o.clock ? o.clock : &base::clock::RealClock::Get()) {}

  const std::shared_ptr<Poster> poster;
  const BatchOptions opts;
  base::clock::Clock* const clock;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<auditinternal::Event> queue GUARDED_BY(mu);
  bool timed_out GUARDED_BY(mu) = false;
};

// The list stays in this function across retries, because each attempt posts it again and the
// final error report points into it.
void SendBatch(const std::shared_ptr<BatchState>& s, std::vector<auditinternal::Event> batch) {
  auditinternal::EventList list;
  list.Items = std::move(batch);
  // Retried at once while the service answers an internal error or asks to
  // wait (the shared webhook schedule with no initial delay).
  Error err = util::webhook::WithExponentialBackoff(
      base::clock::Duration::zero(), [&] { return s->poster->Post(list); }, {}, s->clock);
  if (err) HandlePluginError("webhook", err.ToStatus(), Pointers(list.Items));
}

class BatchBackend final : public server::audit::Backend {
 public:
  BatchBackend(std::shared_ptr<Poster> p, BatchOptions o) : s_(std::make_shared<BatchState>(std::move(p), o)) {}

  // The loop is joined before the senders because its last cycle may still start one. The loop
  // also uses this object, so it must end before the members go.
  ~BatchBackend() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    JoinSenders(/*all=*/true);
  }

  void ProcessEvents(std::span<const auditinternal::Event* const> events) override {
    for (size_t i = 0; i < events.size(); ++i) {
      base::MutexLock l(s_->mu);
      // A full queue never blocks the caller; this event and the rest of the span are reported and
      // dropped. With a buffer of 2, an empty queue and five events that the loop doesn't get to,
      // the first two are queued and the other three reported.
      if (s_->queue.size() >= s_->opts.buffer_size) {
        // Released first so that error reporting doesn't hold up the loop or other callers.
        l.Unlock();
        HandlePluginError("webhook", base::Unavailable("audit webhook queue blocked"), events.subspan(i));
        return;
      }
      s_->queue.push_back(*events[i]);
      s_->cv.NotifyOne();
    }
  }

  base::Status Run(std::stop_token stop) override {
    loop_ = std::jthread([this, stop](std::stop_token own) {
      // Merges the caller's stop token with the thread's own, which the destructor triggers, so
      // that a cycle has a single token to wait on. It is declared before the callbacks that refer
      // to it and so outlives them.
      std::stop_source both;
      std::stop_callback a(stop, [&] { both.request_stop(); });
      std::stop_callback b(own, [&] { both.request_stop(); });
      for (;;) {
        // A fault in one cycle must not end the loop.
        try {
          Cycle(both.get_token());
        } catch (...) {
          machinery::util::runtime::ReportPanic();
        }
        if (both.stop_requested()) break;
      }
    });
    return base::OkStatus();
  }

 private:
  // Gathers one batch. The timer runs from the start of the cycle, not from the first event. With
  // a batch size of 3 and five events queued, one cycle takes three at once, and the next takes
  // two and waits for more until its timer fires.
  void Cycle(std::stop_token stop) {
    std::unique_ptr<base::clock::Timer> timer;
    {
      base::MutexLock l(s_->mu);
      s_->timed_out = false;
    }
    auto s = s_;
    // The callback holds the shared state rather than this object, so it stays valid even if it
    // runs after the backend is gone.
    timer = s_->clock->AfterFunc(s_->opts.max_batch_wait, [s] {
      base::MutexLock l(s->mu);
      s->timed_out = true;
      s->cv.NotifyAll();
    });
    std::vector<auditinternal::Event> batch;
    {
      base::MutexLock l(s_->mu);
      // A queued event goes before the timer and the stop: the cycle ends
      // on either only with the queue empty or the batch full.
      while (batch.size() < s_->opts.max_batch_size) {
        s_->cv.Wait(l, stop, [&]() REQUIRES(s_->mu) { return !s_->queue.empty() || s_->timed_out; });
        if (s_->queue.empty()) break;  // the timer or the stop
        batch.push_back(std::move(s_->queue.front()));
        s_->queue.pop_front();
      }
    }
    timer->Stop();
    // A quiet period ends here without a post, and the loop begins a new cycle.
    if (batch.empty()) return;
    StartSender(std::move(batch));
  }

  // Threads that have finished are joined first, so they don't pile up in the list while the
  // backend runs.
  void StartSender(std::vector<auditinternal::Event> batch) {
    JoinSenders(/*all=*/false);
    // Set as the thread's last step, whether sending succeeded or threw, so joining a sender
    // marked done hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto s = s_;
    base::MutexLock l(senders_mu_);
    senders_.push_back({std::jthread([s, done, batch = std::move(batch)]() mutable {
                          try {
                            // An exception that escaped the thread function would terminate the
                            // process, so it is caught and reported.
                            SendBatch(s, std::move(batch));
                          } catch (...) {
                            machinery::util::runtime::ReportPanic();
                          }
                          *done = true;
                        }),
                        done});
  }

  void JoinSenders(bool all) {
    std::list<Sender> finished;
    {
      base::MutexLock l(senders_mu_);
      for (auto it = senders_.begin(); it != senders_.end();) {
        if (all || *it->done) {
          // The iterator moves on before the splice, since afterwards its node belongs to the
          // other list.
          finished.splice(finished.end(), senders_, it++);
        } else {
          ++it;
        }
      }
    }
    // Destroying a jthread joins it, which may take as long as a post with its retries, so this
    // happens after senders_mu_ is released.
    finished.clear();  // joins
  }

  struct Sender {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<BatchState> s_;
  std::jthread loop_;
  base::Mutex senders_mu_;
  std::list<Sender> senders_ GUARDED_BY(senders_mu_);
};

}  // namespace

base::Result<std::shared_ptr<Poster>> LoadWebhook(const std::string& path) {
  // The audit scheme and codecs live as long as the process.
  std::shared_ptr<const machinery::runtime::Scheme> scheme(std::shared_ptr<void>(), &server::audit::Scheme());
  std::shared_ptr<const machinery::runtime::serializer::CodecFactory> codecs(std::shared_ptr<void>(),
                                                                              &server::audit::Codecs());
  auto w = util::webhook::GenericWebhook::New(scheme, codecs, path, {apis::audit::v1alpha1::SchemeGroupVersion()},
                                              base::clock::Duration::zero());
  if (!w.ok()) return w.status();
  return std::shared_ptr<Poster>(std::make_shared<WebhookPoster>(*w));
}

base::Result<server::audit::BackendPtr> NewBackend(const std::string& path, std::string_view mode) {
  // The mode is checked before the file is loaded, so an unknown mode is the error returned even
  // when the path is bad too.
  if (mode != kModeBatch && mode != kModeBlocking) {
    return base::InvalidArgument(fmt::format("webhook mode {} is not in list of known modes ({},{})",
                                             base::strings::Quote(mode), kModeBatch, kModeBlocking));
  }
  auto poster = LoadWebhook(path);
  if (!poster.ok()) return poster.status();
  if (mode == kModeBatch) return NewBatchBackend(*poster);
  return NewBlockingBackend(*poster);
}

server::audit::BackendPtr NewBlockingBackend(std::shared_ptr<Poster> poster) {
  return std::make_shared<BlockingBackend>(std::move(poster));
}

server::audit::BackendPtr NewBatchBackend(std::shared_ptr<Poster> poster, BatchOptions opts) {
  return std::make_shared<BatchBackend>(std::move(poster), opts);
}

}  // namespace unicorv::server::plugin::pkg::audit::webhook
