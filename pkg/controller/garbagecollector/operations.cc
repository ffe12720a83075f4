/*
 * Carries out the collector's requests on single objects and builds the patch bodies for them.
 * Each request starts from a graph identity, which is resolved to a client for its group version
 * and a resource name for its kind; a failure there is returned before anything is sent for the
 * object. The patch builders only produce text, which goes out through Patch. The UID cache stands
 * apart from both and has its own lock.
 */
#include "pkg/controller/garbagecollector/operations.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/types/types.h"

namespace unicorv::pkg::controller::garbagecollector {

namespace {

const char kNonCore[] =
    "If {} is a non-core resource (e.g. thirdparty resource, custom resource from aggregated apiserver), please note "
    "that the garbage collector doesn't support non-core resources yet. Once they are supported, object with "
    "ownerReferences referring non-existing non-core objects will be deleted by the garbage collector.";

// The callers splice the result in without quotes of their own, so it has to come back quoted as
// well as escaped.
std::string JSONString(const std::string& s) {
  std::string out;
  base::strings::AppendJSONString(out, s, false);
  return out;
}

class PoolOps final : public ObjectOps {
 public:
  PoolOps(std::shared_ptr<client::dynamic::ClientPool> pool,
          std::shared_ptr<const machinery::api::meta::RESTMapper> mapper, std::shared_ptr<RegisteredRateLimiter> limiters)
      : pool_(std::move(pool)), mapper_(std::move(mapper)), limiters_(std::move(limiters)) {}

  std::pair<Unstructured, Error> Get(const ObjectReference& id) override {
    auto rc = Resource(id);
    if (auto* e = std::get_if<Error>(&rc)) return {{}, *e};
    return std::get<client::dynamic::ResourceClient>(rc).Get(id.ref.Name, {});
  }
  Error Delete(const ObjectReference& id, const std::string& policy) override {
    auto rc = Resource(id);
    if (auto* e = std::get_if<Error>(&rc)) return *e;
    metav1::DeleteOptions opts;
    opts.TypeMeta = {"DeleteOptions", "v1"};  // a bare body is read in the resource's group version
    // Names can be reused. If the object was deleted and created again under the same name, its
    // UID differs and the server refuses the delete instead of removing the newcomer.
    opts.Preconditions = metav1::Preconditions{id.ref.UID};
    opts.PropagationPolicy = policy;
    return std::get<client::dynamic::ResourceClient>(rc).Delete(id.ref.Name, &opts);
  }
  Error Update(const ObjectReference& id, const Unstructured& obj) override {
    auto rc = Resource(id);
    if (auto* e = std::get_if<Error>(&rc)) return *e;
    return std::get<client::dynamic::ResourceClient>(rc).Update(obj).second;
  }
  Error Patch(const ObjectReference& id, const std::string& patch) override {
    auto rc = Resource(id);
    if (auto* e = std::get_if<Error>(&rc)) return *e;
    return std::get<client::dynamic::ResourceClient>(rc)
        .Patch(id.ref.Name, std::string(machinery::types::kStrategicMergePatchType), patch)
        .second;
  }

 private:
  // Builds the client for one object: parse the API version, take the pool's client for that kind,
  // offer its limiter for registration, then map the kind to a resource name. The variant holds
  // either the ready client or the error of the first step that failed, and every operation checks
  // for the error first.
  std::variant<client::dynamic::ResourceClient, Error> Resource(const ObjectReference& id) {
    auto gv = machinery::runtime::schema::ParseGroupVersion(id.ref.APIVersion);
    if (!gv.ok()) return Error(gv.status());
    auto client = pool_->ClientForGroupVersionKind({gv->Group, gv->Version, id.ref.Kind});
    if (!client.ok()) return Error(client.status());
    if (limiters_) limiters_->RegisterIfNotPresent(gv->Group, gv->Version, (*client)->GetRateLimiter(), "garbage_collector_operation");
    // Whether the resource counts as namespaced is read from the identity, not from the mapper: an
    // identity with an empty namespace is addressed as cluster-scoped.
    auto r = ApiResource(id.ref.APIVersion, id.ref.Kind, !id.Namespace.empty());
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return (*client)->Resource(std::get<metav1::APIResource>(r), id.Namespace);
  }

  // The resource record of a kind, mapped with the API version as the only
  // version hint; a kind without a mapping is a RestMappingError.
  std::variant<metav1::APIResource, Error> ApiResource(const std::string& api_version, const std::string& kind,
                                                      bool namespaced) {
    auto gv = machinery::runtime::schema::ParseGroupVersion(api_version);
    if (!gv.ok()) return Error(gv.status());
    auto mapped = mapper_->RESTMappingFor({gv->Group, kind}, {api_version});
    // Whatever the mapper's reason, its status is replaced by this one error type, so a caller can
    // recognise a kind that cannot be mapped by type.
    if (!mapped.ok()) return Error(std::make_shared<RestMappingError>(kind, api_version));
    UNICORV_V(5)("map kind {}, version {} to resource {}", kind, api_version, mapped.value.Resource);
    metav1::APIResource r;
    r.Name = mapped.value.Resource;
    r.Namespaced = namespaced;
    r.Kind = kind;
    return r;
  }

  std::shared_ptr<client::dynamic::ClientPool> pool_;
  std::shared_ptr<const machinery::api::meta::RESTMapper> mapper_;
  std::shared_ptr<RegisteredRateLimiter> limiters_;
};

}  // namespace

std::string RestMappingError::Text() const {
  return fmt::format("unable to get REST mapping for {}/{}.", version_, kind_);
}

std::string RestMappingError::Message() const {
  // The version comes first: kind "Widget" in "g/v1" reads "g/v1/Widget".
  std::string vk = version_ + "/" + kind_;
  return fmt::format("unable to get REST mapping for {}. ", vk) + fmt::format(fmt::runtime(kNonCore), vk) +
         fmt::format(" If {} is an invalid resource, then you should manually remove ownerReferences that refer {} "
                     "objects.",
                     vk, vk);
}

std::shared_ptr<ObjectOps> NewObjectOps(std::shared_ptr<client::dynamic::ClientPool> pool,
                                        std::shared_ptr<const machinery::api::meta::RESTMapper> mapper,
                                        std::shared_ptr<RegisteredRateLimiter> limiters) {
  return std::make_shared<PoolOps>(std::move(pool), std::move(mapper), std::move(limiters));
}

// Strategic merge matches owner references by UID, so each "$patch":"delete" entry removes just
// the reference with that UID and leaves the others. The dependent's own UID in the metadata ties
// the patch to that very object, not to a later one of the same name.
std::string DeleteOwnerRefPatch(const std::string& dependent_uid, const std::vector<std::string>& owner_uids) {
  std::vector<std::string> pieces;
  pieces.reserve(owner_uids.size());
  for (const auto& uid : owner_uids) pieces.push_back(R"({"$patch":"delete","uid":)" + JSONString(uid) + "}");
  return R"({"metadata":{"ownerReferences":[)" + fmt::format("{}", fmt::join(pieces, ",")) +
         R"(],"uid":)" + JSONString(dependent_uid) + "}}";
}

std::string PatchToUnblockOwnerReferences(const Node& n) {
  std::vector<std::string> refs;
  for (const auto& r : n.Owners()) {
    // An unset flag counts as not blocking. References skipped here are absent from the patch, and
    // the merge by UID leaves them as they are.
    if (!r.BlockOwnerDeletion.value_or(false)) continue;
    std::string s = "{\"apiVersion\":" + JSONString(r.APIVersion) + ",\"kind\":" + JSONString(r.Kind) +
                    ",\"name\":" + JSONString(r.Name) + ",\"uid\":" + JSONString(r.UID);
    // The controller flag is written only if the reference has one, so unset is not turned into
    // false.
    if (r.Controller) s += std::string(",\"controller\":") + (*r.Controller ? "true" : "false");
    s += ",\"blockOwnerDeletion\":false}";
    refs.push_back(std::move(s));
  }
  std::string out = "{\"metadata\":{\"uid\":" + JSONString(n.identity().ref.UID) + ",\"creationTimestamp\":null";
  // With nothing to unblock, the list is left out altogether rather than sent empty.
  if (!refs.empty()) out += ",\"ownerReferences\":[" + fmt::format("{}", fmt::join(refs, ",")) + "]";
  return out + "}}";
}

void UIDCache::Add(const std::string& uid) {
  base::MutexLock l(mu_);
  if (auto it = index_.find(uid); it != index_.end()) {
    // splice relinks the node without copying it, so the iterator kept in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(uid);
  index_[uid] = order_.begin();
  // One UID is added per call, so dropping one is enough to get back to the capacity. With
  // capacity 2, adding a and b, looking up a and then adding c gives the order c, a, b, and b is
  // dropped.
  if (order_.size() > capacity_) {
    // The index entry goes first because its key is read from the list node that pop_back
    // destroys.
    index_.erase(order_.back());
    order_.pop_back();
  }
}

// Even a lookup needs the exclusive lock, since a hit reorders the list.
bool UIDCache::Has(const std::string& uid) {
  base::MutexLock l(mu_);
  auto it = index_.find(uid);
  if (it == index_.end()) return false;
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

}  // namespace unicorv::pkg::controller::garbagecollector
