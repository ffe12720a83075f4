#include "client/tools/cache/reflector.h"

#include <fmt/format.h>

#include <deque>
#include <random>

#include "base/clock/task_thread.h"
#include "base/log.h"
#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/util/net/http.h"
#include "machinery/util/rand/rand.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::tools::cache {

namespace meta = ::unicorv::machinery::api::meta;
using machinery::util::runtime::HandleError;

namespace {

constexpr std::chrono::seconds kMinWatchTimeout(300);

bool IsKind(const Error& err, const base::ErrorKind& kind) { return base::Is(err.ToStatus(), kind); }

std::string Text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds(0)) return "0s";
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  double s = duration<double>(d - h - m).count();
  std::string out;
  if (h.count()) out += fmt::format("{}h", h.count());
  if (h.count() || m.count()) out += fmt::format("{}m", m.count());
  out += fmt::format("{}s", s);
  return out;
}

// Runs the resyncs of every reflector of the process on one thread: the
// clock's timer thread only hands them over, and an idle reflector holds no
// thread of its own for its resync period.
base::clock::TaskThread& ResyncWorker() {
  static auto* w = new base::clock::TaskThread();  // lives as long as the process
  return *w;
}

}  // namespace

std::string ReflectorName(const base::SourceLocation& where) {
  std::string_view file = where.file_name();
  if (file.empty() || where.line() == 0) return "????";
  // Project-relative: from the last top-level folder of the tree.
  for (std::string_view root : {"/client/", "/pkg/", "/cmd/", "/server/", "/plugin/", "/machinery/"}) {
    if (size_t at = file.rfind(root); at != std::string_view::npos) {
      file = file.substr(at + 1);
      break;
    }
  }
  return fmt::format("{}:{}", file, where.line());
}

struct Reflector::RunState {
  base::Mutex mu;
  machinery::watch::Interface* watch = nullptr;  // the open watch, if any
  base::Status resync_err;                       // the one slot

  // Wakes the watch handler: it sees the stream end and then the cause.
  void Interrupt() {
    base::MutexLock l(mu);
    if (watch != nullptr) watch->Stop();
  }
};

std::unique_ptr<Reflector> Reflector::New(std::shared_ptr<ListerWatcher> lw,
                                          const machinery::reflect::TypeInfo* expected_type,
                                          std::shared_ptr<Store> store, base::clock::Duration resync_period,
                                          base::SourceLocation where) {
  return std::make_unique<Reflector>(std::move(lw), expected_type, std::move(store), resync_period, where);
}

Reflector::Reflector(std::shared_ptr<ListerWatcher> lw, const machinery::reflect::TypeInfo* expected_type,
                     std::shared_ptr<Store> store, base::clock::Duration resync_period, base::SourceLocation where)
    : name_(ReflectorName(where)),
      expected_type_(expected_type),
      store_(std::move(store)),
      lw_(std::move(lw)),
      resync_period_(resync_period),
      clock_(&base::clock::RealClock::Get()) {}

Reflector::~Reflector() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

std::string Reflector::TypeName() const { return expected_type_ ? expected_type_->name : "<nil>"; }

base::Status Reflector::Run() { return RunUntil(std::stop_token()); }

base::Status Reflector::RunUntil(std::stop_token stop) {
  if (stop.stop_requested()) return base::Status(kErrAlreadyStopped);
  if (started_.exchange(true)) return base::FailedPrecondition("reflector already started");
  UNICORV_V(3)("Starting reflector {} ({}) from {}", TypeName(), Text(resync_period_), name_);
  loop_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback outer(stop, [&] { both.request_stop(); });
    std::stop_callback mine(own, [&] { both.request_stop(); });
    while (!both.stop_requested()) {
      Error err = ListAndWatch(both.get_token());
      if (err) HandleError(err.ToStatus());
      if (!clock_->Sleep(period_, both.get_token())) break;
    }
  });
  return base::OkStatus();
}

Error Reflector::ListAndWatch(std::stop_token stop) {
  UNICORV_V(3)("Listing and watching {} from {}", TypeName(), name_);
  // The listed objects go into the store; the list and its copies are let
  // go before the watch, which may run for a long time.
  std::string rv;
  {
    metav1::ListOptions options;
    options.ResourceVersion = "0";
    auto [list, err] = lw_->List(options);
    if (err) return base::Status(err.ToStatus().code(), fmt::format("{}: Failed to list {}: {}", name_, TypeName(), err.Text()));
    if (list == nullptr) return base::Internal(fmt::format("{}: Failed to list {}: no list returned", name_, TypeName()));
    auto lv = meta::ListAccessor(*list);
    if (!lv.ok()) {
      return base::InvalidArgument(fmt::format("{}: Unable to understand list result {}: {}", name_, list->TypeName(),
                                               lv.status().message()));
    }
    rv = *lv->ResourceVersion;
    auto items = meta::ExtractList(*list);
    if (!items.ok()) {
      return base::InvalidArgument(fmt::format("{}: Unable to understand list result {} ({})", name_, list->TypeName(),
                                               items.status().message()));
    }
    list.reset();  // the items are copies
    std::vector<Item> found;
    found.reserve(items->size());
    for (auto& o : *items) found.emplace_back(ObjectRef(std::move(o)));
    if (auto s = store_->Replace(found, rv); !s.ok()) {
      return base::Status(s.code(), fmt::format("{}: Unable to sync list result: {}", name_, s.message()));
    }
  }
  SetLastSyncResourceVersion(rv);

  RunState run;
  std::stop_callback on_stop(stop, [&] { run.Interrupt(); });
  auto resync = std::make_shared<ResyncTimer>();
  resync->reflector = this;
  resync->run = &run;
  if (resync_period_ > base::clock::Duration::zero()) {
    base::MutexLock l(resync->mu);
    ArmResync(resync);
  }
  struct EndRun {
    ResyncTimer& resync;
    // Waits for a resync in progress; none starts afterwards.
    ~EndRun() {
      base::MutexLock l(resync.mu);
      resync.live = false;
      if (resync.timer) resync.timer->Stop();
      resync.timer.reset();
    }
  } end_run{*resync};

  while (!stop.stop_requested()) {
    metav1::ListOptions wo;
    wo.ResourceVersion = rv;
    wo.TimeoutSeconds = kMinWatchTimeout.count() + machinery::util::rand::Intn(kMinWatchTimeout.count());
    auto [w, werr] = lw_->Watch(wo);
    if (werr) {
      if (!IsKind(werr, machinery::util::net::kErrEOF)) {
        HandleError(base::Status(werr.ToStatus().code(), fmt::format("{}: Failed to watch {}: {}", name_, TypeName(), werr.Text())));
      }
      // A refused connection is retried at the same version without a list;
      // the wait ends at once when the stop signal is given.
      if (IsKind(werr, kErrConnectionRefused) && clock_->Sleep(std::chrono::seconds(1), stop)) continue;
      return {};
    }
    {
      base::MutexLock l(run.mu);
      run.watch = w.get();
    }
    if (stop.stop_requested()) w->Stop();
    Error herr = WatchHandler(*w, run, stop);
    {
      base::MutexLock l(run.mu);
      run.watch = nullptr;
    }
    rv = LastSyncResourceVersion();
    if (!herr) continue;
    if (!IsKind(herr, kErrStopRequested)) base::LogWarning("{}: watch of {} ended with: {}", name_, TypeName(), herr.Text());
    return {};
  }
  return {};
}

Error Reflector::WatchHandler(machinery::watch::Interface& w, RunState& run, std::stop_token stop) {
  struct StopWatch {
    machinery::watch::Interface& w;
    ~StopWatch() { w.Stop(); }
  } stop_watch{w};
  auto start = clock_->SteadyNow();
  int count = 0;
  auto interrupted = [&]() -> Error {
    if (stop.stop_requested()) return base::Status(kErrStopRequested);
    base::MutexLock l(run.mu);
    if (!run.resync_err.ok()) return run.resync_err;
    return {};
  };
  while (true) {
    if (Error e = interrupted()) return e;
    std::optional<machinery::watch::Event> ev = w.ResultChan().Take();
    if (!ev) break;
    if (Error e = interrupted()) return e;
    if (ev->type == machinery::watch::kError) {
      if (ev->object == nullptr) return base::Internal(name_ + ": watch error event without an object");
      return machinery::api::errors::FromObject(*ev->object);
    }
    if (ev->object == nullptr) {
      HandleError(base::InvalidArgument(fmt::format("{}: unable to understand watch event {} without object", name_, ev->type)));
      continue;
    }
    if (expected_type_ != nullptr && ev->object->type() != expected_type_) {
      HandleError(base::InvalidArgument(fmt::format("{}: expected type {}, but watch event object had type {}", name_,
                                                    TypeName(), ev->object->TypeName())));
      continue;
    }
    auto m = meta::Accessor(*ev->object);
    if (!m.ok()) {
      HandleError(base::InvalidArgument(fmt::format("{}: unable to understand watch event {} {}", name_, ev->type,
                                                    ev->object->TypeName())));
      continue;
    }
    std::string new_rv = (*m)->ResourceVersion;
    Item item{ObjectRef(ev->object)};
    base::Status s;
    std::string_view verb;
    if (ev->type == machinery::watch::kAdded) {
      s = store_->Add(item);
      verb = "add watch event object ({}) to store";
    } else if (ev->type == machinery::watch::kModified) {
      s = store_->Update(item);
      verb = "update watch event object ({}) to store";
    } else if (ev->type == machinery::watch::kDeleted) {
      s = store_->Delete(item);
      verb = "delete watch event object ({}) from store";
    } else {
      HandleError(base::InvalidArgument(fmt::format("{}: unable to understand watch event {} {}", name_, ev->type,
                                                    ev->object->TypeName())));
    }
    if (!s.ok()) {
      HandleError(base::Status(s.code(), fmt::format("{}: unable to {}: {}", name_,
                                                     fmt::format(fmt::runtime(verb), item.Describe()), s.message())));
    }
    SetLastSyncResourceVersion(new_rv);
    ++count;
  }
  if (Error e = interrupted()) return e;
  if (clock_->Since(start) < std::chrono::seconds(1) && count == 0) {
    UNICORV_V(4)("{}: Unexpected watch close - watch lasted less than a second and no items received", name_);
    return base::Status(kErrVeryShortWatch);
  }
  UNICORV_V(4)("{}: Watch close - {} total {} items received", name_, TypeName(), count);
  return {};
}

void Reflector::ArmResync(const std::shared_ptr<ResyncTimer>& resync) {
  std::weak_ptr<ResyncTimer> weak = resync;
  resync->timer = clock_->AfterFunc(resync_period_, [weak] {
    auto r = weak.lock();
    if (r) ResyncWorker().Post([r] { ResyncDue(r); });
  });
}

void Reflector::ResyncDue(const std::shared_ptr<ResyncTimer>& resync) {
  base::MutexLock l(resync->mu);
  if (!resync->live) return;  // the run, and perhaps the reflector, are gone
  Reflector& self = *resync->reflector;
  if (!self.should_resync_ || self.should_resync_()) {
    UNICORV_V(4)("{}: forcing resync", self.name_);
    if (auto s = self.store_->Resync(); !s.ok()) {
      {
        base::MutexLock rl(resync->run->mu);
        resync->run->resync_err = s;
      }
      resync->run->Interrupt();
      return;
    }
  }
  self.ArmResync(resync);
}

std::string Reflector::LastSyncResourceVersion() const {
  base::ReaderLock l(rv_mu_);
  return last_sync_resource_version_;
}

void Reflector::SetLastSyncResourceVersion(std::string rv) {
  base::WriterLock l(rv_mu_);
  last_sync_resource_version_ = std::move(rv);
}

}  // namespace unicorv::client::tools::cache
