/*
 * Builds what the aggregator's tests start from: storage options over a test store, APIService
 * values, and informer caches filled by hand. Options joins the store's configuration to a codec
 * from the aggregator's scheme. Caches writes through the indexers of its two factories, so code
 * that reads those informers' caches sees the objects without any server.
 */
#include "aggregator/testing/testing.h"

#include "aggregator/apis/apiregistration/v1beta1/register.h"
#include "aggregator/scheme/scheme.h"
#include "machinery/runtime/codec.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::aggregator::testing {

namespace runtime = ::unicorv::machinery::runtime;
namespace schema = ::unicorv::machinery::runtime::schema;

std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> Options(
    const ::unicorv::pkg::registry::registrytest::Hoard& hoard) {
  const auto& f = scheme::Codecs();
  auto [info, found] = runtime::SerializerInfoForMediaType(f.SupportedMediaTypes(), "application/json");
  // Objects are encoded as v1beta1 JSON, while the universal deserializer does the decoding.
  auto codec = f.CodecForVersions(info.Serializer, f.UniversalDeserializer(),
                                  std::make_shared<schema::GroupVersions>(
                                      std::vector<schema::GroupVersion>{apireg::v1beta1::SchemeGroupVersion()}),
                                  nullptr);
  // A copy, so that setting the codec leaves the hoard's own configuration as it was for its other
  // users.
  auto cfg = std::make_shared<::unicorv::server::storage::storagebackend::Config>(*hoard.config());
  cfg->Codec = codec;
  return std::make_shared<::unicorv::pkg::registry::registrytest::Options>(cfg, false);
}

apireg::APIService MakeAPIService(const std::string& group, const std::string& version, int32_t group_priority,
                                  int32_t version_priority, const std::string& service) {
  apireg::APIService s;
  // The name is derived from the spec, so the two agree: group "wardle.example" and version
  // "v1alpha1" give "v1alpha1.wardle.example". A test that needs a mismatch changes the name
  // afterwards.
  s.ObjectMeta.Name = version + "." + group;
  s.Spec.Group = group;
  s.Spec.Version = version;
  s.Spec.GroupPriorityMinimum = group_priority;
  s.Spec.VersionPriority = version_priority;
  if (!service.empty()) {
    // "ns/api" splits at index 2 into namespace "ns" and name "api". The slash is required:
    // without it both fields would get the whole string.
    const size_t slash = service.find('/');
    s.Spec.Service = apireg::ServiceReference{service.substr(0, slash), service.substr(slash + 1)};
    s.Spec.InsecureSkipTLSVerify = true;
  }
  return s;
}

// Works on its own copy and replaces the whole condition list, so the result has exactly one
// condition. `status` is not checked, which lets tests build invalid values such as "Yes".
apireg::APIService WithAvailable(apireg::APIService s, const std::string& status) {
  apireg::APIServiceCondition c;
  c.Type = apireg::kAvailable;
  c.Status = status;
  s.Status.Conditions = {c};
  return s;
}

}  // namespace unicorv::aggregator::testing

#include "client/corvane/clientset.h"

namespace unicorv::aggregator::testing {

namespace cache = ::unicorv::client::tools::cache;
namespace v1 = ::unicorv::pkg::api::v1;

namespace {
// Moves a typed value into a shared runtime object, the form in which the caches take their items.
template <class T>
cache::Item ItemOf(T v) {
  return cache::Item(std::shared_ptr<const runtime::Object>(runtime::MakeObject(std::move(v))));
}
}  // namespace

Caches::Caches() {
  ::unicorv::client::rest::Config nowhere;
  // The factories need a client to be made, but no request is meant to go out, so the host is a
  // loopback address.
  nowhere.Host = "https://127.0.0.1:1";
  apiregistration = std::make_shared<client::informers::SharedInformerFactory>(
      *client::clientset::Clientset::NewForConfig(nowhere), std::chrono::minutes(5));
  core = std::make_shared<::unicorv::client::informers::SharedInformerFactory>(
      *::unicorv::client::corvane::Clientset::NewForConfig(nowhere), std::chrono::minutes(10));
}

void Caches::Put(const apireg::APIService& s) {
  auto idx = APIServices().Informer()->GetIndexer();
  (void)idx->Update(ItemOf(s));
}

// Only the name is filled in: the entry is found by its key, not by its contents, and an
// APIService has no namespace.
void Caches::Drop(const std::string& name) {
  apireg::APIService s;
  s.ObjectMeta.Name = name;
  (void)APIServices().Informer()->GetIndexer()->Delete(ItemOf(s));
}

void Caches::PutService(const std::string& ns, const std::string& name, const std::string& type) {
  v1::Service s;
  s.ObjectMeta.Namespace = ns;
  s.ObjectMeta.Name = name;
  s.Spec.Type = type;
  s.Spec.ClusterIP = "10.0.0.8";
  v1::ServicePort p;
  p.Name = "https";
  p.Port = 443;
  s.Spec.Ports = {p};
  (void)core->Core().V1().Services().Informer()->GetIndexer()->Update(ItemOf(s));
}

void Caches::PutEndpoints(const std::string& ns, const std::string& name, std::vector<std::string> ready,
                          std::vector<std::string> not_ready) {
  v1::Endpoints e;
  e.ObjectMeta.Namespace = ns;
  e.ObjectMeta.Name = name;
  if (!ready.empty() || !not_ready.empty()) {
    v1::EndpointSubset ss;
    for (auto& ip : ready) ss.Addresses.push_back(v1::EndpointAddress{ip});
    for (auto& ip : not_ready) ss.NotReadyAddresses.push_back(v1::EndpointAddress{ip});
    v1::EndpointPort p;
    // Same port name as in PutService but another number, 8443 against 443, so a test can tell
    // whether the service's port or the endpoint's was used.
    p.Name = "https";
    p.Port = 8443;
    ss.Ports = {p};
    e.Subsets = {ss};
  }
  (void)core->Core().V1().Endpoints().Informer()->GetIndexer()->Update(ItemOf(e));
}

}  // namespace unicorv::aggregator::testing
