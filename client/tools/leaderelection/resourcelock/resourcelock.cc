/*
 * Keeps the election record as JSON in one annotation of an Endpoints or ConfigMap object, through
 * a single template that varies only in object type and client. Get, Create and Update each cache
 * the object the server returned when the call succeeds. Update edits a copy of that cached
 * object, so the resource version sent is the one last seen, and a writer that got in between
 * causes a conflict. The cache has no mutex, so calls on one lock must not overlap.
 */
#include <fmt/format.h>

#include "client/tools/leaderelection/resourcelock/interface.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/object.h"

namespace unicorv::client::tools::leaderelection::resourcelock {

UNICORV_RECORD(LeaderElectionRecord,
    UNICORV_FIELD(HolderIdentity, "holderIdentity"),
    UNICORV_FIELD(LeaseDurationSeconds, "leaseDurationSeconds"),
    UNICORV_FIELD(AcquireTime, "acquireTime"),
    UNICORV_FIELD(RenewTime, "renewTime"),
    UNICORV_FIELD(LeaderTransitions, "leaderTransitions"))

base::Result<std::string> EncodeRecord(const LeaderElectionRecord& r) { return machinery::reflect::ToJson(r); }

base::Result<LeaderElectionRecord> DecodeRecord(std::string_view text) {
  LeaderElectionRecord r;
  // A parse failure returns here, so a partly filled record never reaches the caller.
  UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(text, &r));
  return r;
}

namespace {

// One lock over any annotated core object: T is Endpoints or ConfigMap,
// C picks its client.
template <typename T, typename C>
class AnnotationLock final : public Interface {
 public:
  AnnotationLock(std::string kind, std::string ns, std::string name, std::shared_ptr<corvane::Clientset> client,
                 ResourceLockConfig config, C pick)
      : kind_(std::move(kind)), ns_(std::move(ns)), name_(std::move(name)), client_(std::move(client)),
        config_(std::move(config)), pick_(std::move(pick)) {}

  Error Create(const LeaderElectionRecord& r) override {
    auto text = EncodeRecord(r);
    if (!text.ok()) return Error(text.status());
    T obj;
    obj.ObjectMeta.Name = name_;
    obj.ObjectMeta.Namespace = ns_;
    obj.ObjectMeta.Annotations[kLeaderElectionRecordAnnotationKey] = *text;
    auto [created, err] = pick_(*client_, ns_).Create(obj);
    // A failed create leaves the cache as it was; if nothing was read before, Update goes on
    // refusing.
    if (!err) cached_ = std::move(created);
    return err;
  }
  std::string Describe() const override { return fmt::format("{}/{}", ns_, name_); }
  std::pair<LeaderElectionRecord, Error> Get() override {
    auto [obj, err] = pick_(*client_, ns_).Get(name_, {});
    if (err) return {{}, err};
    // Cached before the annotation is looked at, so Update can still write to an object whose
    // record is missing or does not decode.
    cached_ = std::move(obj);
    auto it = cached_->ObjectMeta.Annotations.find(kLeaderElectionRecordAnnotationKey);
    // A missing annotation gives an empty record and no error, unlike text that does not decode,
    // which is an error.
    if (it == cached_->ObjectMeta.Annotations.end()) return {{}, {}};
    auto r = DecodeRecord(it->second);
    if (!r.ok()) return {{}, Error(r.status())};
    return {*r, {}};
  }
  std::string Identity() const override { return config_.Identity; }
  void RecordEvent(const std::string& text) override {
    // The event is attached to the cached object's metadata, so before a first successful Get or
    // Create it is dropped.
    if (!config_.EventRecorder || !cached_) return;
    T copy;
    copy.TypeMeta.APIVersion = "v1";
    copy.TypeMeta.Kind = kind_;
    copy.ObjectMeta = cached_->ObjectMeta;
    config_.EventRecorder->Event(machinery::runtime::Object::From(copy), record::kEventTypeNormal, "LeaderElection",
                                 fmt::format("{} {}", config_.Identity, text));
  }
  Error Update(const LeaderElectionRecord& r) override {
    if (!cached_) return Error(base::FailedPrecondition("endpoint not initialized, call get or create first"));
    auto text = EncodeRecord(r);
    if (!text.ok()) return Error(text.status());
    // Working on a copy keeps the cache unchanged if the update fails, and carries the object's
    // other annotations and content through.
    T obj = *cached_;
    obj.ObjectMeta.Annotations[kLeaderElectionRecordAnnotationKey] = *text;
    auto [updated, err] = pick_(*client_, ns_).Update(obj);
    // The reply holds the new resource version; with it cached, a further Update can follow
    // without a Get.
    if (!err) cached_ = std::move(updated);
    return err;
  }

 private:
  const std::string kind_, ns_, name_;
  std::shared_ptr<corvane::Clientset> client_;
  ResourceLockConfig config_;
  C pick_;
  // Empty until a Get or Create succeeds; later failures do not clear it.
  std::optional<T> cached_;
};

// Lets C be deduced from the lambda passed in, so callers name only T.
template <typename T, typename C>
std::unique_ptr<Interface> Make(std::string kind, const std::string& ns, const std::string& name,
                                std::shared_ptr<corvane::Clientset> client, ResourceLockConfig config, C pick) {
  return std::make_unique<AnnotationLock<T, C>>(std::move(kind), ns, name, std::move(client), std::move(config),
                                                std::move(pick));
}

}  // namespace

base::Result<std::unique_ptr<Interface>> New(const std::string& kind, const std::string& ns, const std::string& name,
                                             std::shared_ptr<corvane::Clientset> client, ResourceLockConfig config) {
  if (kind == kEndpointsResourceLock) {
    return Make<pkg::api::v1::Endpoints>("Endpoints", ns, name, std::move(client), std::move(config),
                                         [](const corvane::Clientset& cs, const std::string& n) {
                                           return cs.Endpoints(n);
                                         });
  }
  if (kind == kConfigMapsResourceLock) {
    return Make<pkg::api::v1::ConfigMap>("ConfigMap", ns, name, std::move(client), std::move(config),
                                         [](const corvane::Clientset& cs, const std::string& n) {
                                           return cs.ConfigMaps(n);
                                         });
  }
  // Matching is exact: "configmap", without the final s, ends here.
  return base::InvalidArgument(fmt::format("Invalid lock-type {}", kind));
}

}  // namespace unicorv::client::tools::leaderelection::resourcelock
