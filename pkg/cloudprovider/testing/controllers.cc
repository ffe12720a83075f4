#include "pkg/cloudprovider/testing/controllers.h"

#include "client/tools/record/event.h"
#include "machinery/util/net/ip.h"

namespace unicorv::pkg::cloudprovider::testing {
namespace {

template <typename T>
client::tools::cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

class NullRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string&, const std::string&, const std::string&) override {}
  void PastEvent(const machinery::runtime::Object&, base::clock::Time, const std::string&, const std::string&,
                 const std::string&) override {}
};

}  // namespace

class ControllerBed::Status final : public controller::service::ServiceStatusWriter {
 public:
  controller::Error UpdateStatus(const v1::Service& s) override {
    base::MutexLock l(mu);
    written[s.ObjectMeta.Name] = s;
    return {};
  }
  base::Mutex mu;
  std::map<std::string, v1::Service> written GUARDED_BY(mu);
};

class ControllerBed::Patches final : public util::node::NodesClient {
 public:
  base::Result<api::Node> Patch(const std::string& name, std::string_view, const std::string& data,
                                const std::vector<std::string>&) override {
    base::MutexLock l(mu);
    patches.push_back(name + " " + data);
    return api::Node{};
  }
  base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) override {
    return Patch(name, "", data, {"status"});
  }
  base::Mutex mu;
  std::vector<std::string> patches GUARDED_BY(mu);
};

ControllerBed::ControllerBed(Interface* cloud, base::clock::Clock* clock, std::string cluster,
                             std::string cluster_cidr)
    : status_(std::make_shared<Status>()), patches_(std::make_shared<Patches>()) {
  client::rest::Config c;
  c.Host = "http://127.0.0.1:1";  // never asked: the caches are filled by hand
  c.QPS = -1;
  cs_ = *client::corvane::Clientset::NewForConfig(c);
  factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, std::chrono::seconds(0));
  auto svcs = factory_->Core().V1().Services();
  auto nodes = factory_->Core().V1().Nodes();
  auto made = controller::service::ServiceController::New(svcs.Informer(), svcs.Lister(), nodes.Informer(),
                                                          nodes.Lister(), cluster,
                                                          {cloud, status_, std::make_shared<NullRecorder>(), clock});
  if (made.ok()) services_ = *made;
  std::optional<machinery::util::net::IPNet> range;
  if (auto cidr = machinery::util::net::ParseCIDR(cluster_cidr); cidr.ok()) range = cidr->net;
  if (cloud->GetRoutes()) {
    routes_ = std::make_unique<controller::route::RouteController>(cloud->GetRoutes(), patches_, nullptr,
                                                                   nodes.Lister(), cluster, range, clock);
  }
}

ControllerBed::~ControllerBed() = default;

void ControllerBed::PutService(const v1::Service& s) {
  (void)factory_->Core().V1().Services().Informer()->GetIndexer()->Update(Ref(s));
}
void ControllerBed::RemoveService(const v1::Service& s) {
  (void)factory_->Core().V1().Services().Informer()->GetIndexer()->Delete(Ref(s));
}
void ControllerBed::PutNode(const v1::Node& n) {
  (void)factory_->Core().V1().Nodes().Informer()->GetIndexer()->Update(Ref(n));
}

std::string ControllerBed::Sync(const std::string& key) {
  if (!services_) return "no service controller";
  auto err = services_->SyncService(key);
  return err ? err.Text() : "";
}

std::optional<v1::Service> ControllerBed::Written(const std::string& name) {
  base::MutexLock l(status_->mu);
  auto it = status_->written.find(name);
  if (it == status_->written.end()) return std::nullopt;
  return it->second;
}

std::string ControllerBed::ReconcileRoutes() {
  if (!routes_) return "no route controller";
  auto st = routes_->ReconcileNodeRoutes();
  return st.ok() ? "" : st.message();
}

std::vector<std::string> ControllerBed::NodePatches() {
  base::MutexLock l(patches_->mu);
  return patches_->patches;
}

v1::Service LoadBalancerService(const std::string& name, const std::string& uid, std::vector<int32_t> ports) {
  v1::Service s;
  s.ObjectMeta.Namespace = "default";
  s.ObjectMeta.Name = name;
  s.ObjectMeta.UID = uid;
  s.Spec.Type = "LoadBalancer";
  s.Spec.SessionAffinity = "None";
  for (int32_t p : ports) s.Spec.Ports.push_back({"p" + std::to_string(p), "TCP", p, {}, 30000 + p});
  return s;
}

v1::Node ReadyNode(const std::string& name, const std::string& pod_cidr) {
  v1::Node n;
  n.ObjectMeta.Name = name;
  n.ObjectMeta.UID = "uid-" + name;
  n.Spec.PodCIDR = pod_cidr;
  api::NodeCondition c;
  c.Type = "Ready";
  c.Status = "True";
  n.Status.Conditions.push_back(c);
  n.Status.NodeInfo.CorvProxyVersion = "v1.8.0";
  return n;
}

}  // namespace unicorv::pkg::cloudprovider::testing
