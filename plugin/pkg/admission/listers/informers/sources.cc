#include "plugin/pkg/admission/listers/informers/sources.h"

#include "machinery/labels/labels.h"
#include "pkg/api/v1/conversion.h"

namespace unicorv::plugin::pkg::admission::listers::informers {

namespace v1listers = client::listers::core::v1;
namespace v1 = ::unicorv::pkg::api::v1;
namespace storage = ::unicorv::pkg::apis::storage;
using machinery::labels::Selector;

namespace {

class LimitRanges final : public LimitRangeLister {
 public:
  explicit LimitRanges(v1listers::LimitRangeLister l) : l_(std::move(l)) {}
  Got<std::vector<api::LimitRange>> List(const std::string& ns) const override {
    auto [items, err] = l_.LimitRanges(ns).List(Selector::Everything());
    Got<std::vector<api::LimitRange>> out{{}, err};
    for (const auto& i : items) out.value.push_back(*i);
    return out;
  }

 private:
  v1listers::LimitRangeLister l_;
};

class ServiceAccounts final : public ServiceAccountLister {
 public:
  explicit ServiceAccounts(v1listers::ServiceAccountLister l) : l_(std::move(l)) {}
  Got<api::ServiceAccount> Get(const std::string& ns, const std::string& name) const override {
    auto [sa, err] = l_.ServiceAccounts(ns).Get(name);
    if (err || !sa) return {{}, err};
    return {*sa, {}};
  }

 private:
  v1listers::ServiceAccountLister l_;
};

class Secrets final : public SecretLister {
 public:
  explicit Secrets(v1listers::SecretLister l) : l_(std::move(l)) {}
  Got<std::vector<api::Secret>> List(const std::string& ns) const override {
    auto [items, err] = l_.Secrets(ns).List(Selector::Everything());
    Got<std::vector<api::Secret>> out{{}, err};
    for (const auto& i : items) {
      api::Secret s;
      if (auto st = v1::Convert_v1_Secret_To_api_Secret(*i, &s); !st.ok()) return {{}, Error(st)};
      out.value.push_back(std::move(s));
    }
    return out;
  }

 private:
  v1listers::SecretLister l_;
};

class StorageClasses final : public StorageClassLister {
 public:
  explicit StorageClasses(client::listers::storage::v1::StorageClassLister l) : l_(std::move(l)) {}
  Got<std::vector<storage::StorageClass>> List() const override {
    auto [items, err] = l_.List(Selector::Everything());
    Got<std::vector<storage::StorageClass>> out{{}, err};
    for (const auto& i : items) out.value.push_back(*i);
    return out;
  }

 private:
  client::listers::storage::v1::StorageClassLister l_;
};

class PodPresets final : public PodPresetLister {
 public:
  explicit PodPresets(client::listers::settings::v1alpha1::PodPresetLister l) : l_(std::move(l)) {}
  Got<std::vector<::unicorv::pkg::apis::settings::PodPreset>> List(const std::string& ns) const override {
    auto [items, err] = l_.PodPresets(ns).List(Selector::Everything());
    Got<std::vector<::unicorv::pkg::apis::settings::PodPreset>> out{{}, err};
    for (const auto& i : items) out.value.push_back(*i);
    return out;
  }

 private:
  client::listers::settings::v1alpha1::PodPresetLister l_;
};

class PodSecurityPolicies final : public PodSecurityPolicyLister {
 public:
  explicit PodSecurityPolicies(client::listers::extensions::v1beta1::PodSecurityPolicyLister l) : l_(std::move(l)) {}
  Got<std::vector<::unicorv::pkg::apis::extensions::PodSecurityPolicy>> List() const override {
    auto [items, err] = l_.List(Selector::Everything());
    Got<std::vector<::unicorv::pkg::apis::extensions::PodSecurityPolicy>> out{{}, err};
    for (const auto& i : items) out.value.push_back(*i);
    return out;
  }

 private:
  client::listers::extensions::v1beta1::PodSecurityPolicyLister l_;
};

class Quotas final : public QuotaLister {
 public:
  explicit Quotas(v1listers::ResourceQuotaLister l) : l_(std::move(l)) {}
  Got<std::vector<api::ResourceQuota>> List(const std::string& ns) const override {
    auto [items, err] = l_.ResourceQuotas(ns).List(Selector::Everything());
    Got<std::vector<api::ResourceQuota>> out{{}, err};
    for (const auto& i : items) out.value.push_back(*i);
    return out;
  }

 private:
  v1listers::ResourceQuotaLister l_;
};

class Live final : public QuotaStore, public PodGetter, public NamespaceClient {
 public:
  explicit Live(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}

  Got<std::vector<api::ResourceQuota>> List(const request::Context&, const std::string& ns) override {
    auto [list, err] = cs_->CoreV1()->ResourceQuotas(ns).List({});
    return {std::move(list.Items), err};
  }
  // The quota goes with its resourceVersion: the server refuses a stale one
  // with a Conflict.
  Got<api::ResourceQuota> UpdateStatus(const request::Context&, const api::ResourceQuota& q) override {
    auto [out, err] = cs_->CoreV1()->ResourceQuotas(q.ObjectMeta.Namespace).UpdateStatus(q);
    return {std::move(out), err};
  }
  Got<api::Pod> Get(const request::Context&, const std::string& ns, const std::string& name) override {
    auto [pod, err] = cs_->CoreV1()->Pods(ns).Get(name, {});
    if (err) return {{}, err};
    api::Pod out;
    if (auto st = v1::Convert_v1_Pod_To_api_Pod(pod, &out); !st.ok()) return {{}, Error(st)};
    return {std::move(out), {}};
  }
  Got<api::Namespace> Get(const request::Context&, const std::string& name) override {
    auto [ns, err] = cs_->CoreV1()->Namespaces().Get(name, {});
    return {std::move(ns), err};
  }
  Error Create(const request::Context&, const api::Namespace& ns) override {
    return cs_->CoreV1()->Namespaces().Create(ns).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

class HookConfigurations final : public server::admission::configuration::ExternalAdmissionHookConfigurationLister {
 public:
  explicit HookConfigurations(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  server::admission::configuration::Configured<
      ::unicorv::pkg::apis::admissionregistration::ExternalAdmissionHookConfigurationList>
  List(const machinery::apis::meta::v1::ListOptions& opts) override {
    auto [list, err] = cs_->AdmissionregistrationV1alpha1()->ExternalAdmissionHookConfigurations().List(opts);
    if (err) return {nullptr, err};
    return {std::make_shared<const ::unicorv::pkg::apis::admissionregistration::ExternalAdmissionHookConfigurationList>(
                std::move(list)),
            {}};
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

class InitializerConfigurations final : public server::admission::configuration::InitializerConfigurationLister {
 public:
  explicit InitializerConfigurations(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  server::admission::configuration::Configured<::unicorv::pkg::apis::admissionregistration::InitializerConfigurationList>
  List(const machinery::apis::meta::v1::ListOptions& opts) override {
    auto [list, err] = cs_->AdmissionregistrationV1alpha1()->InitializerConfigurations().List(opts);
    if (err) return {nullptr, err};
    return {std::make_shared<const ::unicorv::pkg::apis::admissionregistration::InitializerConfigurationList>(
                std::move(list)),
            {}};
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<const PodSecurityPolicyLister> NewPodSecurityPolicyLister(
    client::listers::extensions::v1beta1::PodSecurityPolicyLister lister) {
  return std::make_shared<PodSecurityPolicies>(std::move(lister));
}

std::shared_ptr<Sources> NewSources(client::informers::SharedInformerFactory& factory,
                                    std::shared_ptr<client::corvane::Clientset> client) {
  auto core = factory.Core().V1();
  auto limit_ranges = core.LimitRanges();
  auto accounts = core.ServiceAccounts();
  auto secrets = core.Secrets();
  auto classes = factory.Storage().V1().StorageClasses();
  auto presets = factory.Settings().V1alpha1().PodPresets();
  auto policies = factory.Extensions().V1beta1().PodSecurityPolicies();

  auto s = std::make_shared<Sources>();
  s->limit_ranges = std::make_shared<LimitRanges>(limit_ranges.Lister());
  s->service_accounts = std::make_shared<ServiceAccounts>(accounts.Lister());
  s->secrets = std::make_shared<Secrets>(secrets.Lister());
  s->storage_classes = std::make_shared<StorageClasses>(classes.Lister());
  s->pod_presets = std::make_shared<PodPresets>(presets.Lister());
  s->admission_hooks = std::make_shared<HookConfigurations>(client);
  s->initializer_configurations = std::make_shared<InitializerConfigurations>(client);
  s->pod_security_policies = NewPodSecurityPolicyLister(policies.Lister());
  s->pod_security_policies_synced = [informer = policies.Informer()] { return informer->HasSynced(); };
  auto live = std::make_shared<Live>(std::move(client));
  s->quotas = live;
  auto quotas = core.ResourceQuotas();
  s->quota_lister = std::make_shared<Quotas>(quotas.Lister());
  s->quotas_synced = [informer = quotas.Informer()] { return informer->HasSynced(); };
  s->pods = live;
  s->namespaces = live;
  s->synced = [informers = std::vector{limit_ranges.Informer(), accounts.Informer(), secrets.Informer(),
                                       classes.Informer(), presets.Informer()}] {
    for (const auto& i : informers) {
      if (!i->HasSynced()) return false;
    }
    return true;
  };
  return s;
}

}  // namespace unicorv::plugin::pkg::admission::listers::informers
