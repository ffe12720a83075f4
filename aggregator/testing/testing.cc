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
  auto codec = f.CodecForVersions(info.Serializer, f.UniversalDeserializer(),
                                  std::make_shared<schema::GroupVersions>(
                                      std::vector<schema::GroupVersion>{apireg::v1beta1::SchemeGroupVersion()}),
                                  nullptr);
  auto cfg = std::make_shared<::unicorv::server::storage::storagebackend::Config>(*hoard.config());
  cfg->Codec = codec;
  return std::make_shared<::unicorv::pkg::registry::registrytest::Options>(cfg, false);
}

apireg::APIService MakeAPIService(const std::string& group, const std::string& version, int32_t group_priority,
                                  int32_t version_priority, const std::string& service) {
  apireg::APIService s;
  s.ObjectMeta.Name = version + "." + group;
  s.Spec.Group = group;
  s.Spec.Version = version;
  s.Spec.GroupPriorityMinimum = group_priority;
  s.Spec.VersionPriority = version_priority;
  if (!service.empty()) {
    const size_t slash = service.find('/');
    s.Spec.Service = apireg::ServiceReference{service.substr(0, slash), service.substr(slash + 1)};
    s.Spec.InsecureSkipTLSVerify = true;
  }
  return s;
}

apireg::APIService WithAvailable(apireg::APIService s, const std::string& status) {
  apireg::APIServiceCondition c;
  c.Type = apireg::kAvailable;
  c.Status = status;
  s.Status.Conditions = {c};
  return s;
}

}  // namespace unicorv::aggregator::testing
