/*
 * Turns informer events about certificate requests into keys on a rate-limited queue, and lets
 * workers take the keys off and settle them one at a time. The event callbacks pass on a key and
 * no object: Sync reads the request again through the lister, so a worker acts on what the cache
 * holds then and not on what the event carried. Start hands the queue, the cache check and the
 * work loop to the worker runner, and Run is Start followed by a wait. The handler's error travels
 * back through Sync to the queue helper.
 */
#include "pkg/controller/certificates/certificate_controller.h"

#include <fmt/format.h>

#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/event_items.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::certificates {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;

// Null means that the item holds no certificate request directly; Deleted takes it as the cue to
// look for a tombstone.
std::shared_ptr<const capi::CertificateSigningRequest> CSROf(const cache::Item& item) {
  if (const auto* ref = item.object_ref()) return client::listers::As<capi::CertificateSigningRequest>(*ref);
  return nullptr;
}

}  // namespace

// A denial wins whatever the order: "Approved" and "Denied" together set both flags, and the
// result is false.
bool IsCertificateRequestApproved(const capi::CertificateSigningRequest& csr) {
  auto c = GetCertApprovalCondition(csr.Status);
  return c.approved && !c.denied;
}

ApprovalCondition GetCertApprovalCondition(const capi::CertificateSigningRequestStatus& status) {
  ApprovalCondition out;
  // Runs through the whole list, since a request can carry both conditions; other types and an
  // empty list leave both flags false.
  for (const auto& c : status.Conditions) {
    if (c.Type == "Approved") out.approved = true;
    if (c.Type == "Denied") out.denied = true;
  }
  return out;
}

// Leaves synced_ empty, because only New has the informer to ask; Start passes synced_ on, so it
// relies on a controller that New made. The constructor is public because make_shared calls it.
CertificateController::CertificateController(
    client::listers::certificates::v1beta1::CertificateSigningRequestLister lister, Handler handler)
    : lister_(std::move(lister)),
      handler_(std::move(handler)),
      queue_(client::util::workqueue::NewNamedRateLimitingQueue(
          client::util::workqueue::DefaultControllerRateLimiter(), "certificate")) {}

std::shared_ptr<CertificateController> CertificateController::New(
    std::shared_ptr<cache::SharedIndexInformer> informer,
    client::listers::certificates::v1beta1::CertificateSigningRequestLister lister, Handler handler) {
  auto c = std::make_shared<CertificateController>(std::move(lister), std::move(handler));
  // The handlers hold the controller weakly. A strong pointer would close a ring, informer to
  // handler to controller to synced_ and back to the informer, and none of them would be freed.
  std::weak_ptr<CertificateController> weak = c;
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [weak](const cache::Item& o) {
    auto self = weak.lock();
    // The controller is already gone, so the event has nobody to serve and is dropped.
    if (!self) return;
    if (auto csr = CSROf(o)) { UNICORV_V(4)("Adding certificate request {}", csr->ObjectMeta.Name); }
    self->Enqueue(o);
  };
  // Every update, a resync's included, is queued.
  h->UpdateFunc = [weak](const cache::Item& old_obj, const cache::Item& n) {
    auto self = weak.lock();
    if (!self) return;
    // The old object serves the log line alone; the key is taken from the new one.
    if (auto csr = CSROf(old_obj)) { UNICORV_V(4)("Updating certificate request {}", csr->ObjectMeta.Name); }
    self->Enqueue(n);
  };
  h->DeleteFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->Deleted(o);
  };
  informer->AddEventHandler(h);
  // Holding the informer here also keeps it alive as long as the controller.
  c->synced_ = [informer] { return informer->HasSynced(); };
  return c;
}

std::shared_ptr<CertificateController> CertificateController::New(client::informers::SharedInformerFactory& factory,
                                                                  Handler handler) {
  auto csrs = factory.Certificates().V1beta1().CertificateSigningRequests();
  return New(csrs.Informer(), csrs.Lister(), std::move(handler));
}

CertificateController::~CertificateController() { queue_->ShutDown(); }

void CertificateController::Enqueue(const cache::Item& obj) {
  controller::EnqueueKey(*queue_, obj, controller::KeyLineForm::kFields);
}

// A delete may arrive as the object itself or as a tombstone, which stands in when the watch
// missed the delete. Both are unwrapped just to check the kind and get a name for the log.
void CertificateController::Deleted(const cache::Item& obj) {
  auto csr = CSROf(obj);
  if (!csr) {
    const auto* tomb = obj.tombstone();
    if (tomb == nullptr) {
      UNICORV_V(2)("Couldn't get object from tombstone {}", obj.Describe());
      return;
    }
    csr = CSROf(tomb->Obj);
    if (!csr) {
      UNICORV_V(2)("Tombstone contained object that is not a CSR: {}", obj.Describe());
      return;
    }
  }
  UNICORV_V(4)("Deleting certificate request {}", csr->ObjectMeta.Name);
  // The item is queued as it came, tombstone included. Sync then finds the key missing and ends
  // without error, or handles a request made anew under the same name.
  Enqueue(obj);
}

std::shared_ptr<StartedWorkers> CertificateController::Start(int workers, std::stop_token stop) {
  // The loop captures a bare this, so the controller must outlive the workers started here.
  return StartWorkers({.starting = "Starting certificate controller",
                       .shutting = "Shutting down certificate controller",
                       .cache = "certificate",
                       .workers = workers,
                       .synced = {synced_},
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
                      stop);
}

void CertificateController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

bool CertificateController::ProcessNextWorkItem() {
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return Sync(key); },
      [](const std::string& key, const Error& err) {
        return SyncFailure(fmt::format("Sync {} failed with : {}", key, err.Text()));
      });
}

Error CertificateController::Sync(const std::string& key) {
  auto& clock = base::clock::RealClock::Get();
  FinishedSyncingLog finished("certificate request", key, &clock);
  auto [csr, err] = lister_.Get(key);
  // Tested before the general error: a deleted request needs no more work, and returning the error
  // would have its key tried again.
  if (apierrors::IsNotFound(err)) {
    UNICORV_V(3)("csr has been deleted: {}", key);
    return {};
  }
  if (err) return err;
  // A request with a certificate is finished. This also ends the round that the signer's own
  // status update starts when it comes back as an update event.
  if (!csr->Status.Certificate.data.empty()) return {};
  capi::CertificateSigningRequest copy = *csr;  // the cached request is never changed
  return handler_(copy);
}

}  // namespace unicorv::pkg::controller::certificates
