#include "client/corvane/scheme/scheme.h"

#include <memory>

#include "base/log.h"
#include "machinery/apis/meta/v1/register.h"
#include "pkg/api/v1/register.h"
#include "pkg/apis/admissionregistration/v1alpha1/register.h"
#include "pkg/apis/apps/v1beta1/register.h"
#include "pkg/apis/authentication/v1/register.h"
#include "pkg/apis/authentication/v1beta1/register.h"
#include "pkg/apis/authorization/v1/register.h"
#include "pkg/apis/authorization/v1beta1/register.h"
#include "pkg/apis/autoscaling/v1/register.h"
#include "pkg/apis/autoscaling/v2alpha1/register.h"
#include "pkg/apis/batch/v1/register.h"
#include "pkg/apis/batch/v2alpha1/register.h"
#include "pkg/apis/certificates/v1beta1/register.h"
#include "pkg/apis/extensions/v1beta1/register.h"
#include "pkg/apis/networking/v1/register.h"
#include "pkg/apis/policy/v1beta1/register.h"
#include "pkg/apis/rbac/v1alpha1/register.h"
#include "pkg/apis/rbac/v1beta1/register.h"
#include "pkg/apis/settings/v1alpha1/register.h"
#include "pkg/apis/storage/v1/register.h"
#include "pkg/apis/storage/v1beta1/register.h"

namespace unicorv::client::corvane::scheme {

namespace runtime = machinery::runtime;
namespace apis = ::unicorv::pkg::apis;

namespace {

struct Globals {
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;
  std::unique_ptr<runtime::ParameterCodec> parameter_codec;

  Globals() {
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
    parameter_codec = runtime::NewParameterCodec(&scheme);
    machinery::apis::meta::v1::AddToGroupVersion(&scheme, runtime::GroupVersion("", "v1"));
    AddToScheme(&scheme);
  }
};

Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

runtime::Scheme& ClientScheme() { return G().scheme; }
const runtime::serializer::CodecFactory& ClientCodecs() { return *G().codecs; }
const runtime::ParameterCodec& ClientParameterCodec() { return *G().parameter_codec; }

void AddToScheme(runtime::Scheme* scheme) {
  struct Version {
    const char* name;
    base::Status (*add)(runtime::Scheme*);
  };
  static const Version kVersions[] = {
      {"admissionregistration/v1alpha1", apis::admissionregistration::v1alpha1::AddToScheme},
      {"v1", ::unicorv::pkg::api::v1::AddToScheme},
      {"apps/v1beta1", apis::apps::v1beta1::AddToScheme},
      {"authentication/v1", apis::authentication::v1::AddToScheme},
      {"authentication/v1beta1", apis::authentication::v1beta1::AddToScheme},
      {"authorization/v1", apis::authorization::v1::AddToScheme},
      {"authorization/v1beta1", apis::authorization::v1beta1::AddToScheme},
      {"autoscaling/v1", apis::autoscaling::v1::AddToScheme},
      {"autoscaling/v2alpha1", apis::autoscaling::v2alpha1::AddToScheme},
      {"batch/v1", apis::batch::v1::AddToScheme},
      {"batch/v2alpha1", apis::batch::v2alpha1::AddToScheme},
      {"certificates/v1beta1", apis::certificates::v1beta1::AddToScheme},
      {"extensions/v1beta1", apis::extensions::v1beta1::AddToScheme},
      {"networking/v1", apis::networking::v1::AddToScheme},
      {"policy/v1beta1", apis::policy::v1beta1::AddToScheme},
      {"rbac/v1beta1", apis::rbac::v1beta1::AddToScheme},
      {"rbac/v1alpha1", apis::rbac::v1alpha1::AddToScheme},
      {"settings/v1alpha1", apis::settings::v1alpha1::AddToScheme},
      {"storage/v1beta1", apis::storage::v1beta1::AddToScheme},
      {"storage/v1", apis::storage::v1::AddToScheme},
  };
  for (const Version& v : kVersions) {
    // A half-registered scheme would decode some kinds and not others.
    if (base::Status s = v.add(scheme); !s.ok()) {
      base::LogFatal("client scheme: registering {} failed: {}", v.name, s.message());
    }
  }
}

}  // namespace unicorv::client::corvane::scheme
