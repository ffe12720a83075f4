// The cluster identity kept in the config map corv-system/ingress-uid,
// read and created through the controller manager's API client
// ("cloud-provider").
#include "base/log.h"
#include "client/corvane/clientset.h"
#include "machinery/api/errors/errors.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/controller/client_builder.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

constexpr char kNamespace[] = "corv-system";
constexpr char kName[] = "ingress-uid";

class ApiStore final : public ClusterIDStore {
 public:
  explicit ApiStore(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  base::Result<std::optional<std::map<std::string, std::string>>> Get() override {
    auto [cm, err] = cs_->CoreV1()->ConfigMaps(kNamespace).Get(kName, {});
    if (err && machinery::api::errors::IsNotFound(err)) return std::optional<std::map<std::string, std::string>>();
    if (err) return err.ToStatus();
    return std::optional<std::map<std::string, std::string>>(cm.Data);
  }
  base::Status Create(const std::map<std::string, std::string>& data) override {
    api::v1::ConfigMap cm;
    cm.ObjectMeta.Namespace = kNamespace;
    cm.ObjectMeta.Name = kName;
    cm.Data = data;
    auto [out, err] = cs_->CoreV1()->ConfigMaps(kNamespace).Create(cm);
    return err ? err.ToStatus() : base::OkStatus();
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Without a client every question fails, as before Initialize.
class NoStore final : public ClusterIDStore {
 public:
  explicit NoStore(base::Status why) : why_(std::move(why)) {}
  base::Result<std::optional<std::map<std::string, std::string>>> Get() override { return why_; }
  base::Status Create(const std::map<std::string, std::string>&) override { return why_; }

 private:
  base::Status why_;
};

}  // namespace

std::unique_ptr<ClusterIDStore> NewClusterIDStore(controller::ControllerClientBuilder* builder) {
  if (!builder) return std::make_unique<NoStore>(base::FailedPrecondition("no API client for the cluster ID"));
  auto cs = builder->Client("cloud-provider");
  if (!cs.ok()) {
    base::LogError("GCE cloud provider: no API client for the cluster ID: {}", cs.status().message());
    return std::make_unique<NoStore>(cs.status());
  }
  return std::make_unique<ApiStore>(*cs);
}

}  // namespace unicorv::pkg::cloudprovider::gce
