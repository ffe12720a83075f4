// The cluster identity kept in the config map corv-system/ingress-uid,
// read and created through the controller manager's API client
// ("cloud-provider").
#include "base/log.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"
#include "machinery/api/errors/errors.h"
#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/controller/client_builder.h"

namespace unicorv::pkg::cloudprovider::gce {
namespace {

constexpr char kNamespace[] = "corv-system";
constexpr char kName[] = "ingress-uid";

// The client is made on first use and again after a failure to make it:
// a builder that cannot give one yet is logged and asked again next time.
class ApiStore final : public ClusterIDStore {
 public:
  explicit ApiStore(controller::ControllerClientBuilder* builder) : builder_(builder) {}
  base::Result<std::optional<std::map<std::string, std::string>>> Get() override {
    UNICORV_ASSIGN_OR_RETURN(auto cs, Client());
    auto [cm, err] = cs->CoreV1()->ConfigMaps(kNamespace).Get(kName, {});
    if (err && machinery::api::errors::IsNotFound(err)) return std::optional<std::map<std::string, std::string>>();
    if (err) return err.ToStatus();
    return std::optional<std::map<std::string, std::string>>(cm.Data);
  }
  base::Status Create(const std::map<std::string, std::string>& data) override {
    UNICORV_ASSIGN_OR_RETURN(auto cs, Client());
    api::v1::ConfigMap cm;
    cm.ObjectMeta.Namespace = kNamespace;
    cm.ObjectMeta.Name = kName;
    cm.Data = data;
    auto [out, err] = cs->CoreV1()->ConfigMaps(kNamespace).Create(cm);
    return err ? err.ToStatus() : base::OkStatus();
  }

 private:
  base::Result<std::shared_ptr<client::corvane::Clientset>> Client() {
    base::MutexLock l(mu_);
    if (cs_) return cs_;
    auto cs = builder_->Client("cloud-provider");
    if (!cs.ok()) {
      base::LogError("GCE cloud provider: no API client for the cluster ID yet: {}", cs.status().message());
      return cs.status();
    }
    cs_ = *cs;
    return cs_;
  }

  controller::ControllerClientBuilder* const builder_;
  base::Mutex mu_;
  std::shared_ptr<client::corvane::Clientset> cs_ GUARDED_BY(mu_);
};

// Without a builder every question fails, as before Initialize.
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
  return std::make_unique<ApiStore>(builder);
}

}  // namespace unicorv::pkg::cloudprovider::gce
