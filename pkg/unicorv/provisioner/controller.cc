/*
 * Turns informer deliveries of claims and volumes into named background operations that provision
 * or delete storage. A claim that asks for this provisioner first goes through an election whose
 * lock is the claim itself; the winner schedules the provisioning, and watches on the claim and
 * its events tell the election when the work is over. A released volume goes straight to a delete
 * operation. Failure counts and running electors are shared between threads, keyed by claim UID,
 * each map under its own mutex. Objects must come from New, and Run waits for the informers'
 * caches but does not start the informers.
 */
#include "pkg/unicorv/provisioner/controller.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/unicorv/provisioner/claim_lock.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/controller/controller_utils.h"
#include "client/corvane/events/event_sink.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::unicorv::provisioner {

namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace le = ::unicorv::client::tools::leaderelection;
namespace record = ::unicorv::client::tools::record;
namespace apierrors = ::unicorv::machinery::api::errors;
using ::unicorv::base::strings::Quote;

std::string ClaimKey(const v1::PersistentVolumeClaim& c) {
  return fmt::format("{}/{}", c.ObjectMeta.Namespace, c.ObjectMeta.Name);
}

// Null when the item holds no object reference; the handlers check for null before they use the
// result.
template <typename T>
std::shared_ptr<const T> ObjectOf(const cache::Item& item) {
  if (const auto* ref = item.object_ref()) return client::listers::As<T>(*ref);
  return nullptr;
}

std::string HostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the text stays terminated
  // even when a long name is cut off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(base::strings::TrimSpace(buf));
}

// The claim without its lock record and version, to tell a lease renewal
// from a real change.
v1::PersistentVolumeClaim RemoveRecord(v1::PersistentVolumeClaim c) {
  // Set to empty rather than erased, but on both sides of the comparison: a claim that has no
  // record yet and the same claim with its first record both end up with an empty entry and
  // compare equal.
  c.ObjectMeta.Annotations[le::resourcelock::kLeaderElectionRecordAnnotationKey] = "";
  c.ObjectMeta.ResourceVersion.clear();
  return c;
}

// Whether two versions of a claim differ only in the lock record (and the
// version that writing it gave).
bool IsOnlyRecordUpdate(const v1::PersistentVolumeClaim& old_claim, const v1::PersistentVolumeClaim& new_claim) {
  return RemoveRecord(old_claim) == RemoveRecord(new_claim);
}

}  // namespace

// The annotation wins over the spec field, even when its value is empty. With neither present the
// class name is empty.
std::string ClaimClass(const v1::PersistentVolumeClaim& claim) {
  auto it = claim.ObjectMeta.Annotations.find(kAnnStorageClass);
  if (it != claim.ObjectMeta.Annotations.end()) return it->second;
  return claim.Spec.StorageClassName.value_or("");
}

// "v1.4.7" loses its "v" and compares below 1.5.0, so it gives true; "v1.5.0" gives false. Text
// that does not parse counts as an old server, which makes ShouldDelete accept Failed volumes too.
bool IsBefore1dot5(const std::string& server_version) {
  std::string_view text = server_version;
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto v = util::version::ParseSemantic(text);
  if (!v.ok()) return true;  // 0.0.0
  return v->LessThan(util::version::MustParseSemantic("1.5.0"));
}

// Registration happens here and not in the constructor because the handlers need a weak pointer,
// which exists only once a shared_ptr owns the object. Holding it weakly, the informers do not
// keep the controller alive, and a delivery that comes after its end does nothing.
std::shared_ptr<ProvisionController> ProvisionController::New(std::shared_ptr<API> api,
                                                              client::informers::SharedInformerFactory& f,
                                                              std::string provisioner_name,
                                                              std::shared_ptr<Provisioner> provisioner,
                                                              const std::string& server_version,
                                                              ControllerOptions options) {
  auto c = std::make_shared<ProvisionController>(std::move(api), f, std::move(provisioner_name), std::move(provisioner),
                                                 server_version, std::move(options));
  std::weak_ptr<ProvisionController> weak = c;
  auto claims = std::make_shared<cache::ResourceEventHandlerFuncs>();
  claims->AddFunc = [weak](const cache::Item& obj) {
    auto self = weak.lock();
    auto claim = ObjectOf<v1::PersistentVolumeClaim>(obj);
    if (!self) return;
    if (!claim) {
      base::LogError("Expected PersistentVolumeClaim but addClaim received {}", obj.Describe(true));
      return;
    }
    self->AddClaim(*claim);
  };
  claims->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    auto self = weak.lock();
    auto old_claim = ObjectOf<v1::PersistentVolumeClaim>(o);
    auto new_claim = ObjectOf<v1::PersistentVolumeClaim>(n);
    if (!self) return;
    if (!old_claim || !new_claim) {
      // Logs the item that failed to convert: the new one if the old one was fine, otherwise the
      // old one.
      base::LogError("Expected PersistentVolumeClaim but handler received {}", (old_claim ? n : o).Describe());
      return;
    }
    self->UpdateClaim(*old_claim, *new_claim);
  };
  auto ci = f.Core().V1().PersistentVolumeClaims().Informer();
  ci->AddEventHandler(claims);
  auto volumes = std::make_shared<cache::ResourceEventHandlerFuncs>();
  // Volumes have an update handler only, so a deletion is considered when a volume is delivered as
  // an update, not when it is first added to the cache.
  volumes->UpdateFunc = [weak](const cache::Item&, const cache::Item& n) {
    auto self = weak.lock();
    auto volume = ObjectOf<v1::PersistentVolume>(n);
    if (!self) return;
    if (!volume) {
      base::LogError("Expected PersistentVolume but handler received {}", n.Describe());
      return;
    }
    self->UpdateVolume(*volume);
  };
  auto vi = f.Core().V1().PersistentVolumes().Informer();
  vi->AddEventHandler(volumes);
  // Storage classes get no handler, as they are only looked up. Their cache is still among those
  // Run waits for: before it is filled, GetStorageClass would report existing classes as not found
  // and claims would be turned away.
  auto si = f.Storage().V1().StorageClasses().Informer();
  c->synced_ = {[ci] { return ci->HasSynced(); }, [vi] { return vi->HasSynced(); }, [si] { return si->HasSynced(); }};
  return c;
}

ProvisionController::ProvisionController(std::shared_ptr<API> api, client::informers::SharedInformerFactory& f,
                                         std::string name, std::shared_ptr<Provisioner> provisioner,
                                         const std::string& server_version, ControllerOptions options)
    : api_(std::move(api)),
      provisioner_name_(std::move(name)),
      provisioner_(std::move(provisioner)),
      is1dot4_(IsBefore1dot5(server_version)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &base::clock::RealClock::Get()),
      identity_(machinery::util::uuid::NewUUID()),
      claims_(f.Core().V1().PersistentVolumeClaims().Lister()),
      volumes_(f.Core().V1().PersistentVolumes().Lister()),
      classes_(f.Storage().V1().StorageClasses().Lister()),
      operations_(util::operationmap::NewOperationMap(options_.exponential_backoff)) {
  // With a recorder supplied by the caller, broadcaster_ stays empty and the destructor has
  // nothing to shut down.
  if (options_.recorder) {
    recorder_ = options_.recorder;
  } else {
    std::string host = HostName();
    // Events go to the API server only: every fault they tell of has its own
    // log line here already.
    auto r = ::unicorv::client::corvane::events::NewEventRecording(
        options_.clientset,
        host.empty() ? fmt::format("{} {}", provisioner_name_, identity_)
                     : fmt::format("{} {} {}", provisioner_name_, host, identity_),
        "", -1);
    broadcaster_ = std::move(r.broadcaster);
    recorder_ = std::move(r.recorder);
  }
}

ProvisionController::~ProvisionController() {
  // The order matters. The stop cuts short the sleeps and elections of running operations, the
  // wait lets those operations finish, and the broadcaster goes last because an operation may
  // record an event up to its end.
  stop_.request_stop();
  operations_->WaitForCompletion();
  if (broadcaster_) broadcaster_->Shutdown();
}

// Blocks until `stop` is requested and the running operations have finished. The work itself is
// started by the informer handlers, not by this thread.
void ProvisionController::Run(std::stop_token stop) {
  base::LogInfo("Starting provisioner controller {}!", identity_);
  // Operations listen to stop_, not to the caller's token. If `stop` was requested before this
  // line, the callback runs at once, during its construction.
  std::stop_callback forward(stop, [this] { stop_.request_stop(); });
  // Until the stop, however long the process runs.
  if (controller::WaitForCacheSync("provisioner", stop, synced_)) {
    while (base::SleepFor(stop, std::chrono::hours(24))) {
    }
  }
  // Has no further effect if the callback has already requested it.
  stop_.request_stop();
  operations_->WaitForCompletion();
}

// Finds a class that this provisioner serves. A missing class, or an empty answer without an
// error, is NotFound; other lookup errors are Internal; a class that names another provisioner is
// InvalidArgument. Callers here treat the three alike: they log the message and leave the claim
// alone.
base::Result<storage::StorageClass> ProvisionController::GetStorageClass(const std::string& name) const {
  auto [cls, err] = classes_.Get(name);
  if (apierrors::IsNotFound(err) || (!err && !cls)) {
    return base::NotFound(fmt::format("StorageClass {} not found", Quote(name)));
  }
  if (err) return base::Internal(fmt::format("Error getting StorageClass {}: {}", Quote(name), err.Text()));
  if (cls->Provisioner != provisioner_name_) {
    return base::InvalidArgument(
        fmt::format("Unknown provisioner {} requested in storage class {}", Quote(cls->Provisioner), Quote(name)));
  }
  return *cls;
}

// Decides whether a claim is ours to provision, cheapest test first. A claim with a volume name is
// already settled. Next comes the failure count, then the provisioner annotation, and only without
// that annotation the storage class. JudgeWatchEvent asks the same question during an election, so
// a change here also changes when elections end.
bool ProvisionController::ShouldProvision(const v1::PersistentVolumeClaim& claim) {
  if (!claim.Spec.VolumeName.empty()) return false;
  {
    base::MutexLock l(stats_mu_);
    auto it = failed_.find(claim.ObjectMeta.UID);
    // With a threshold of 3, a claim is still tried after two failures and refused once the third
    // is counted. The count is kept in memory, so a new controller starts from zero.
    if (it != failed_.end() && it->second >= options_.failed_retry_threshold) {
      base::LogError(
          "Exceeded failedRetryThreshold threshold: {}, for claim {}, provisioner will not attempt retries for "
          "this claim",
          options_.failed_retry_threshold, Quote(ClaimKey(claim)));
      return false;
    }
  }
  auto it = claim.ObjectMeta.Annotations.find(kAnnProvisionedBy);
  // The annotation settles the matter by itself, so a claim accepted here has not had its class
  // checked; ProvisionClaimOperation looks the class up again.
  if (it != claim.ObjectMeta.Annotations.end()) return it->second == provisioner_name_;
  auto cls = GetStorageClass(ClaimClass(claim));
  if (!cls.ok()) {
    base::LogError("Claim {}: {}", Quote(ClaimKey(claim)), cls.status().message());
    return false;
  }
  return true;
}

// A volume qualifies when it is Released, its reclaim policy is Delete and its annotation names
// this provisioner. Phase Failed is accepted as well on servers before 1.5: with 1.4.7 a Failed
// volume passes, with 1.6.0 it does not. A volume without the annotation is left alone.
bool ProvisionController::ShouldDelete(const v1::PersistentVolume& volume) const {
  const std::string& phase = volume.Status.Phase;
  if (phase != "Released" && !(is1dot4_ && phase == "Failed")) return false;
  if (volume.Spec.PersistentVolumeReclaimPolicy != "Delete") return false;
  auto it = volume.ObjectMeta.Annotations.find(kAnnProvisionedBy);
  return it != volume.ObjectMeta.Annotations.end() && it->second == provisioner_name_;
}

// Starts the work for a claim, or carries it on. While this controller leads the claim's election,
// a new delivery goes directly to provisioning, which is how a failed attempt is retried under the
// lease already held. Otherwise an election is scheduled.
void ProvisionController::AddClaim(const v1::PersistentVolumeClaim& claim) {
  if (!ShouldProvision(claim)) return;
  std::shared_ptr<le::LeaderElector> elector;
  {
    base::MutexLock l(map_mu_);
    auto it = electors_.find(claim.ObjectMeta.UID);
    if (it != electors_.end()) elector = it->second;
  }
  // The elector was copied out under map_mu_, so the lock is not held while it is asked, and the
  // shared pointer keeps it alive if the entry is erased meanwhile.
  if (elector && elector->IsLeader()) {
    ScheduleProvision(claim);
    return;
  }
  std::weak_ptr<ProvisionController> weak = weak_from_this();
  // The operation's name makes deliveries during a running election drop out as duplicates. With
  // the UID in it, a claim deleted and made again under the same name is not mistaken for the old
  // one. The claim is captured by copy, as the operation outlasts the handler's reference.
  ScheduleOperation(fmt::format("lock-provision-{}[{}]", ClaimKey(claim), claim.ObjectMeta.UID), [weak, claim] {
    if (auto self = weak.lock()) self->LockProvisionClaimOperation(claim);
    return base::OkStatus();
  });
}

void ProvisionController::UpdateClaim(const v1::PersistentVolumeClaim& old_claim,
                                      const v1::PersistentVolumeClaim& new_claim) {
  // Must come before the next test: two equal claims also count as differing only in the record,
  // so a redelivery of an unchanged claim would be dropped and its retry lost.
  if (old_claim == new_claim) {
    AddClaim(new_claim);
    return;
  }
  // Lease renewals, by this or another provisioner, rewrite the claim again and again; without
  // this line each of them would come back as new work.
  if (IsOnlyRecordUpdate(old_claim, new_claim)) return;  // only the lease changed
  AddClaim(new_claim);
}

void ProvisionController::UpdateVolume(const v1::PersistentVolume& volume) {
  if (!ShouldDelete(volume)) return;
  std::weak_ptr<ProvisionController> weak = weak_from_this();
  // Captures the volume as delivered. DeleteVolumeOperation compares its UID with a fresh copy
  // before it removes anything.
  ScheduleOperation(fmt::format("delete-{}[{}]", volume.ObjectMeta.Name, volume.ObjectMeta.UID), [weak, volume] {
    auto self = weak.lock();
    return self ? self->DeleteVolumeOperation(volume) : base::OkStatus();
  });
}

// Runs `op` under `name` unless an operation of that name is already running. A refused operation
// is not queued here, so it takes a later delivery to bring the work back. Being already in
// progress is an expected outcome and logged quietly; other refusals are logged as errors.
void ProvisionController::ScheduleOperation(const std::string& name, std::function<base::Status()> op) {
  base::LogInfo("scheduleOperation[{}]", name);
  auto st = operations_->Run(name, std::move(op));
  if (st.ok()) return;
  if (util::operationmap::IsAlreadyExists(st)) {
    UNICORV_V(4)("operation {} is already running, skipping", Quote(name));
  } else {
    base::LogError("Error scheduling operation {}: {}", Quote(name), st.message());
  }
}

// Reached both from AddClaim and from the start of a leadership. Both use the same operation name,
// so the two paths cannot provision for one claim at the same time.
void ProvisionController::ScheduleProvision(const v1::PersistentVolumeClaim& claim) {
  std::weak_ptr<ProvisionController> weak = weak_from_this();
  ScheduleOperation(fmt::format("provision-{}[{}]", ClaimKey(claim), claim.ObjectMeta.UID), [weak, claim] {
    base::Status st;
    if (auto self = weak.lock()) {
      st = self->ProvisionClaimOperation(claim);
      // Done inside the operation, so the count is up to date before the name is free for another
      // attempt.
      self->UpdateStats(claim, st);
    }
    return st;
  });
}

void ProvisionController::UpdateStats(const v1::PersistentVolumeClaim& claim, const base::Status& err) {
  base::MutexLock l(stats_mu_);
  if (err.ok()) {
    failed_.erase(claim.ObjectMeta.UID);
  } else {
    // A claim not yet in the map starts at 0, so its first failure makes it 1. Success removes the
    // entry, which ends a run of failures.
    ++failed_[claim.ObjectMeta.UID];
  }
}

// Translates a watch event into a verdict for the election: true when nothing is left to do, false
// when provisioning failed, no value when the event settles nothing. True does not mean that this
// controller made a volume; a deleted claim or a broken watch gives it too.
std::optional<bool> ProvisionController::JudgeWatchEvent(const v1::PersistentVolumeClaim& claim,
                                                        const machinery::watch::Event& ev) {
  namespace watch = machinery::watch;
  if (!ev.object) return std::nullopt;
  if (const auto* c = ev.object->As<v1::PersistentVolumeClaim>()) {
    UNICORV_V(4)("claim update received: {} {}/{} {}", ev.type, c->ObjectMeta.Namespace, c->ObjectMeta.Name,
                 c->Status.Phase);
    if (ev.type == watch::kAdded || ev.type == watch::kModified) {
      // Once a volume name is set the claim is served, whoever provided the volume.
      if (!c->Spec.VolumeName.empty()) return true;
      if (!ShouldProvision(*c)) {
        base::LogInfo("claim {} was modified to not ask for this provisioner", ClaimKey(claim));
        return true;
      }
      // The lock's own renewals arrive here as modifications of the claim and must not end the
      // election.
      return std::nullopt;
    }
    if (ev.type == watch::kDeleted) {
      base::LogInfo("claim {} was deleted", ClaimKey(claim));
      return true;
    }
    if (ev.type == watch::kError) {
      base::LogInfo("claim {} watcher failed", ClaimKey(claim));
      return true;
    }
    return std::nullopt;
  }
  if (const auto* e = ev.object->As<v1::Event>()) {
    UNICORV_V(4)("claim event received: {} {}/{} {}/{} {}", ev.type, e->ObjectMeta.Namespace, e->ObjectMeta.Name,
                 e->InvolvedObject.Namespace, e->InvolvedObject.Name, e->Reason);
    // The reason is enough, since the event watches were opened with selectors for this claim and
    // for the matching event type.
    if (e->Reason == "ProvisioningSucceeded") return true;
    if (e->Reason == "ProvisioningFailed") return false;
  }
  return std::nullopt;
}

// Opens three watches, on the claim, on its failure events and on its success events, and starts a
// reader thread for each. It yields the full set or an error: when an event watch cannot be
// opened, those opened earlier are stopped. The threads use `this`, so the caller must call Stop
// on the result before the controller can go away.
base::Result<ProvisionController::Watches> ProvisionController::WatchProvisioning(
    const v1::PersistentVolumeClaim& claim, std::shared_ptr<le::TaskSignals> signals) {
  Watches w;
  auto stop_all = [&w] {
    for (auto& x : w.watches) x->Stop();
  };
  auto cannot_start = [&claim](const Error& e) {
    base::LogInfo("cannot start watcher for PVC {}/{}: {}", claim.ObjectMeta.Namespace, claim.ObjectMeta.Name,
                  e.Text());
    return base::Unavailable(e.Text());
  };
  auto [claims, err] = api_->WatchClaim(claim);
  if (err) return cannot_start(err);
  w.watches.push_back(claims);
  for (const char* kind : {"Warning ProvisioningFailed", "Normal ProvisioningSucceeded"}) {
    // "Warning ProvisioningFailed" splits at the space into the type "Warning" and the reason
    // "ProvisioningFailed".
    const std::string text = kind;
    const size_t space = text.find(' ');
    auto [events, eerr] = api_->WatchClaimEvents(claim, text.substr(0, space), text.substr(space + 1));
    if (eerr) {
      stop_all();
      return cannot_start(eerr);
    }
    w.watches.push_back(events);
  }
  // One reader per watch. The first watch to end ends the others: from then
  // on the election learns nothing more (it ends at its term or when a
  // renewal fails).
  for (const auto& one : w.watches) {
    // The list of watches is copied into each thread because `w` is handed back to the caller
    // while the readers are still running.
    w.threads.emplace_back([this, claim, one, all = w.watches, signals] {
      while (auto ev = one->ResultChan().Take()) {
        const std::optional<bool> verdict = JudgeWatchEvent(claim, *ev);
        // A verdict that is accepted does not end the reader; it goes on until its watch ends or
        // an offer is turned down.
        if (verdict && !signals->Offer(*verdict)) break;  // the election is over
      }
      for (auto& x : all) x->Stop();
    });
  }
  return w;
}

void ProvisionController::Watches::Stop() {
  // Every watch is stopped before the first join, as a reader may be blocked in Take until its
  // watch ends. The joinable test allows a second call.
  for (auto& x : watches) x->Stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Holds one election for a claim and occupies its operation until the election is over. The
// watches are opened before the elector runs, so an outcome recorded during the election is seen.
// Afterwards the signals are closed, the readers joined and the timer dropped, and the map entry
// is erased last.
void ProvisionController::LockProvisionClaimOperation(const v1::PersistentVolumeClaim& claim) {
  // Ends the election at the end of the term or when the controller stops;
  // the task's outcome comes through `signals`.
  std::stop_source over;
  auto signals = std::make_shared<le::TaskSignals>();
  // Copies of a stop_source share one state, so a request through the copy in this callback or in
  // the timer reaches the token that Run is given.
  std::stop_callback on_stop(stop_.get_token(), [over]() mutable { over.request_stop(); });
  auto stopped_leading = std::make_shared<std::atomic<bool>>(false);
  auto term = std::make_shared<std::unique_ptr<base::clock::Timer>>();
  base::Mutex term_mu;

  le::LeaderElectionConfig c;
  c.Lock = std::make_shared<ProvisionPVCLock>(claim.ObjectMeta.Namespace, claim.ObjectMeta.Name, api_, identity_);
  c.LeaseDuration = options_.lease_duration;
  c.RenewDeadline = options_.renew_deadline;
  c.RetryPeriod = options_.retry_period;
  c.Clock = clock_;
  // Matched as written by those who read the provisioner's log.
  c.AcquiredLine = "sucessfully acquired lease";
  c.RenewedLine = "succesfully renewed lease";
  // The term is counted from the moment the lease is won, so time spent waiting for another holder
  // does not use it up. Provisioning runs as an operation of its own and this callback does not
  // wait for it.
  c.Callbacks.OnStartedLeading = [this, claim, over, term, &term_mu](std::stop_token) mutable {
    {
      base::MutexLock l(term_mu);
      *term = clock_->AfterFunc(options_.term_limit, [over, claim]() mutable {
        base::LogInfo("stopped trying to renew lease to provision for pvc {}, timeout reached", ClaimKey(claim));
        over.request_stop();
      });
    }
    ScheduleProvision(claim);
  };
  c.Callbacks.OnStoppedLeading = [stopped_leading] { *stopped_leading = true; };
  auto elector = le::LeaderElector::New(std::move(c));
  // Nothing has been registered or started yet, so leaving here needs no clean-up.
  if (!elector.ok()) {
    base::LogError("Error creating LeaderElector, can't provision for claim {}: {}", Quote(ClaimKey(claim)),
                   elector.status().message());
    return;
  }
  std::shared_ptr<le::LeaderElector> e = std::move(*elector);
  {
    // Entered before Run, so that a delivery arriving once the lease is won finds the leader and
    // can go directly to provisioning.
    base::MutexLock l(map_mu_);
    electors_[claim.ObjectMeta.UID] = e;
  }
  // The watcher: ends the election once nothing is left to do for the claim.
  auto watches = WatchProvisioning(claim, signals);
  // Not fatal: the election still runs, but with no signals. It then ends with the term, the
  // controller's stop or the elector's own giving up, even if the volume was finished long before.
  if (!watches.ok()) {
    base::LogError("Error watching for provisioning success, can't provision for claim {}: {}", Quote(ClaimKey(claim)),
                   watches.status().message());
  }
  e->Run(over.get_token(), watches.ok() ? signals.get() : nullptr);
  // Closed before the readers are joined, so that one still holding a verdict has its offer
  // refused and leaves its loop.
  signals->Close();
  over.request_stop();
  if (watches.ok()) watches->Stop();
  {
    base::MutexLock l(term_mu);
    term->reset();
  }
  // A leader keeps its entry for a lease longer, so its own deliveries of the
  // claim cannot start a second election meanwhile.
  if (*stopped_leading) clock_->Sleep(options_.lease_duration + options_.retry_period, stop_.get_token());
  // With a lease of 15 s and a retry period of 2 s, a former leader gets here after 17 s, or
  // sooner if the controller stops. Without a leadership that ended, the entry goes at once. From
  // here on, a delivery finds no elector and asks for a new election.
  base::MutexLock l(map_mu_);
  electors_.erase(claim.ObjectMeta.UID);
}

// Makes the storage, then saves the volume object, and tries to remove the storage again if the
// object cannot be saved. Only a failure of the provisioner's Provision call is returned as an
// error, so only that adds to the claim's failure count. The other endings return OK, which clears
// the count, even where an error was logged.
base::Status ProvisionController::ProvisionClaimOperation(const v1::PersistentVolumeClaim& claim) {
  const std::string key = ClaimKey(claim);
  const std::string class_name = ClaimClass(claim);
  UNICORV_V(4)("provisionClaimOperation [{}] started, class: {}", key, Quote(class_name));
  // Derived from the UID alone, so repeated attempts for one claim agree on the name: UID "u1"
  // gives "pvc-u1". That is what lets the lookup below detect an earlier attempt's volume.
  const std::string pv_name = "pvc-" + claim.ObjectMeta.UID;
  // Only a volume known to be absent is made: any other answer leaves the
  // claim for the next delivery.
  {
    auto [existing, err] = api_->GetVolume(pv_name);
    if (!err) {
      UNICORV_V(4)("provisionClaimOperation [{}]: volume already exists, skipping", key);
      return base::OkStatus();
    }
    if (!apierrors::IsNotFound(err)) {
      base::LogError("provisionClaimOperation [{}]: cannot tell whether volume {} exists: {}", key, pv_name,
                     err.Text());
      return base::OkStatus();
    }
  }
  // Ties the volume to this very claim: the UID tells it from a later claim of the same name.
  v1::ObjectReference ref;
  ref.Kind = "PersistentVolumeClaim";
  ref.APIVersion = "v1";
  ref.Namespace = claim.ObjectMeta.Namespace;
  ref.Name = claim.ObjectMeta.Name;
  ref.UID = claim.ObjectMeta.UID;
  ref.ResourceVersion = claim.ObjectMeta.ResourceVersion;
  // Looked up here even if ShouldProvision has done so: the class may have changed since, and a
  // claim accepted by its annotation had no class check.
  auto cls = GetStorageClass(class_name);
  if (!cls.ok()) {
    base::LogError("claim {}: {}", key, cls.status().message());
    return base::OkStatus();
  }
  VolumeOptions opts{"Delete", pv_name, claim, cls->Parameters.value_or(std::map<std::string, std::string>{})};
  auto made = provisioner_->Provision(opts);
  if (!made.ok()) {
    std::string msg =
        fmt::format("Failed to provision volume with StorageClass {}: {}", Quote(class_name), made.status().message());
    base::LogError("Failed to provision volume for claim {} with StorageClass {}: {}", Quote(key), Quote(class_name),
                   made.status().message());
    // This controller's own event watch can pick this up and report the failure to the election
    // through JudgeWatchEvent.
    Event(claim, record::kEventTypeWarning, "ProvisioningFailed", msg);
    return made.status();
  }
  v1::PersistentVolume volume = std::move(*made);
  base::LogInfo("volume {} for claim {} created", Quote(volume.ObjectMeta.Name), Quote(key));
  // Set after Provision, so these values replace whatever the provisioner put there. Without the
  // provisioner annotation, ShouldDelete would later turn the volume down and its storage would
  // stay behind.
  volume.Spec.ClaimRef = ref;
  volume.ObjectMeta.Annotations[kAnnProvisionedBy] = provisioner_name_;
  volume.ObjectMeta.Annotations[kAnnStorageClass] = class_name;

  Error last;
  // With a count of 5 there are up to five saves, with a pause after each failed one, the last
  // included. A stop during a pause breaks out and goes on to the clean-up rather than leaving at
  // once.
  for (int i = 0; i < options_.create_retry_count; ++i) {
    UNICORV_V(4)("provisionClaimOperation [{}]: trying to save volume {}", key, volume.ObjectMeta.Name);
    auto [saved, err] = api_->CreateVolume(volume);
    if (!err || apierrors::IsAlreadyExists(err)) {
      // A volume of this name is live: its storage is the one just reused,
      // never to be cleaned up here.
      if (err) {
        UNICORV_V(4)("provisionClaimOperation [{}]: volume {} already saved", key, volume.ObjectMeta.Name);
        return base::OkStatus();
      }
      base::LogInfo("volume {} for claim {} saved", Quote(volume.ObjectMeta.Name), Quote(key));
      base::LogInfo("volume {} provisioned for claim {}", Quote(volume.ObjectMeta.Name), Quote(key));
      // The event that ends the election with success. The branch above, for a volume already
      // saved, records none.
      Event(claim, record::kEventTypeNormal, "ProvisioningSucceeded",
            fmt::format("Successfully provisioned volume {}", volume.ObjectMeta.Name));
      return base::OkStatus();
    }
    last = err;
    base::LogInfo("failed to save volume {} for claim {}: {}", Quote(volume.ObjectMeta.Name), Quote(key), err.Text());
    if (!clock_->Sleep(options_.create_retry_interval, stop_.get_token())) break;
  }
  std::string msg = fmt::format("Error creating provisioned PV object for claim {}: {}. Deleting the volume.", key,
                                last.Text());
  base::LogError("{}", msg);
  Event(claim, record::kEventTypeWarning, "ProvisioningFailed", msg);
  // A save whose answer was lost may still have stored the volume: its
  // storage stays unless the volume is known to be absent.
  if (auto [v, err] = api_->GetVolume(volume.ObjectMeta.Name); !apierrors::IsNotFound(err)) {
    // Reached both when the volume was found and when the lookup itself failed; only a definite
    // "not found" lets the clean-up go on.
    base::LogError("provisionClaimOperation [{}]: volume {} may exist ({}), its storage is kept", key,
                   volume.ObjectMeta.Name, err ? err.Text() : "found");
    return base::OkStatus();
  }
  // After a stop, the first removal is still attempted, and the pause that follows a failure then
  // ends the loop. Storage is thus given one chance to be removed even during shutdown.
  base::Status del;
  for (int i = 0; i < options_.create_retry_count; ++i) {
    del = provisioner_->Delete(volume);
    if (del.ok()) {
      UNICORV_V(4)("provisionClaimOperation [{}]: cleaning volume {} succeeded", key, volume.ObjectMeta.Name);
      return base::OkStatus();
    }
    base::LogInfo("failed to delete volume {}: {}", Quote(volume.ObjectMeta.Name), del.message());
    if (!clock_->Sleep(options_.create_retry_interval, stop_.get_token())) break;
  }
  msg = fmt::format("Error cleaning provisioned volume for claim {}: {}. Please delete manually.", key, del.message());
  base::LogError("{}", msg);
  // JudgeWatchEvent does not act on this reason; the failure event recorded earlier already
  // carries the verdict.
  Event(claim, record::kEventTypeWarning, "ProvisioningCleanupFailed", msg);
  return base::OkStatus();
}

// Removes a volume's storage and then its API object. The decision is made again on a copy read
// from the API server, since the delivered one may be out of date by the time the operation runs.
base::Status ProvisionController::DeleteVolumeOperation(const v1::PersistentVolume& delivered) {
  const std::string& name = delivered.ObjectMeta.Name;
  UNICORV_V(4)("deleteVolumeOperation [{}] started", name);
  auto [volume, err] = api_->GetVolume(name);
  // Covers a volume that is already gone as well as a failed read. Either way nothing is removed.
  if (err) return base::OkStatus();
  // The UID test catches a volume that was deleted and made again under the same name after the
  // delivery.
  if (!ShouldDelete(volume) || volume.ObjectMeta.UID != delivered.ObjectMeta.UID) {
    base::LogInfo("volume {} no longer needs deletion, skipping", Quote(name));
    return base::OkStatus();
  }
  // The fresh copy decides what is removed.
  if (auto st = provisioner_->Delete(volume); !st.ok()) {
    // The provisioner may decline a volume this way. That is not a failure: no event is recorded
    // and the API object stays.
    if (base::Is(st, kErrIgnored)) {
      base::LogInfo("deletion of volume {} ignored: {}", Quote(name), st.message());
      return base::OkStatus();
    }
    base::LogError("Deletion of volume {} failed: {}", Quote(name), st.message());
    Event(volume, record::kEventTypeWarning, "VolumeFailedDelete", st.message());
    return st;
  }
  base::LogInfo("volume {} deleted", Quote(name));
  UNICORV_V(4)("deleteVolumeOperation [{}]: success", name);
  // The object goes only after its storage, because it is the record of what has to be removed. If
  // this call fails, a later delivery runs the whole operation again, so the provisioner's Delete
  // can be asked to remove storage that is already gone.
  if (Error e = api_->DeleteVolume(name)) {
    base::LogInfo("failed to delete volume {} from database: {}", Quote(name), e.Text());
  } else {
    base::LogInfo("volume {} deleted from database", Quote(name));
  }
  return base::OkStatus();
}

void ProvisionController::Event(const v1::PersistentVolumeClaim& claim, const std::string& type,
                                const std::string& reason, const std::string& message) {
  // The kind and version are filled in on a copy, leaving the caller's claim as it was. The kind
  // matters here: WatchClaimEvents selects events by the kind of the object they involve, so the
  // election depends on it.
  auto copy = claim;
  copy.TypeMeta.Kind = "PersistentVolumeClaim";
  copy.TypeMeta.APIVersion = "v1";
  recorder_->Event(machinery::runtime::Object::From(copy), type, reason, message);
}

void ProvisionController::Event(const v1::PersistentVolume& volume, const std::string& type,
                                const std::string& reason, const std::string& message) {
  // The same for volumes; no watch in this controller waits for these events.
  auto copy = volume;
  copy.TypeMeta.Kind = "PersistentVolume";
  copy.TypeMeta.APIVersion = "v1";
  recorder_->Event(machinery::runtime::Object::From(copy), type, reason, message);
}

}  // namespace unicorv::pkg::unicorv::provisioner
