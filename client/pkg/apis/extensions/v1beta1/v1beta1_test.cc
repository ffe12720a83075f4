// The client library's group names are the server's: its clientset scheme
// runs the versioned entries in order on one scheme, and every kind then
// resolves to the server's record.
#include "client/pkg/apis/extensions/v1beta1/v1beta1.h"

#include <type_traits>

#include "client/pkg/api/v1/v1.h"
#include "client/pkg/apis/admissionregistration/v1alpha1/v1alpha1.h"
#include "client/pkg/apis/apps/apps.h"
#include "client/pkg/apis/authentication/v1/v1.h"
#include "client/pkg/apis/authentication/v1beta1/v1beta1.h"
#include "client/pkg/apis/authorization/v1/v1.h"
#include "client/pkg/apis/authorization/v1beta1/v1beta1.h"
#include "client/pkg/apis/certificates/v1beta1/v1beta1.h"
#include "client/pkg/apis/apps/v1beta1/v1beta1.h"
#include "client/pkg/apis/autoscaling/autoscaling.h"
#include "client/pkg/apis/batch/batch.h"
#include "client/pkg/apis/extensions/extensions.h"
#include "client/pkg/apis/networking/networking.h"
#include "client/pkg/apis/networking/v1/v1.h"
#include "client/pkg/apis/rbac/v1alpha1/v1alpha1.h"
#include "client/pkg/apis/settings/v1alpha1/v1alpha1.h"
#include "client/pkg/apis/policy/policy.h"
#include "client/pkg/apis/rbac/rbac.h"
#include "client/pkg/apis/storage/storage.h"
#include "client/pkg/apis/autoscaling/v1/v1.h"
#include "client/pkg/apis/autoscaling/v2alpha1/v2alpha1.h"
#include "client/pkg/apis/batch/v1/v1.h"
#include "client/pkg/apis/batch/v2alpha1/v2alpha1.h"
#include "client/pkg/apis/policy/v1beta1/v1beta1.h"
#include "client/pkg/apis/rbac/v1beta1/v1beta1.h"
#include "client/pkg/apis/storage/v1/v1.h"
#include "client/pkg/apis/storage/v1beta1/v1beta1.h"
#include "gtest/gtest.h"

namespace unicorv::client::pkg::apis {
namespace {

// The comparisons run partly at compile time and partly at run time: the type checks fail the
// build, while the scheme checks need the registration functions to run first.
TEST(ClientGroups, AreTheServerModel) {
  // Names without a leading :: are looked up from the enclosing client namespace and the ones with
  // it name the server's. is_same_v accepts only the identical type, so a client-side copy with
  // equal fields would not compile here.
  static_assert(std::is_same_v<extensions::v1beta1::Deployment, ::unicorv::pkg::apis::extensions::v1beta1::Deployment>);
  static_assert(std::is_same_v<apps::v1beta1::StatefulSet, ::unicorv::pkg::apis::apps::v1beta1::StatefulSet>);
  static_assert(std::is_same_v<apps::StatefulSet, ::unicorv::pkg::apis::apps::StatefulSet>);
  static_assert(std::is_same_v<networking::NetworkPolicy, ::unicorv::pkg::apis::networking::NetworkPolicy>);
  static_assert(std::is_same_v<batch::v2alpha1::CronJob, ::unicorv::pkg::apis::batch::v2alpha1::CronJob>);

  // One scheme takes all the entries, so a clash between two groups would show up here, which a
  // fresh scheme for each group would hide.
  machinery::runtime::Scheme scheme;
  using Entry = base::Status (*)(machinery::runtime::Scheme*);
  // The array holds plain function pointers, so each package must offer an AddToScheme with
  // exactly this signature. Only versioned packages are listed; the internal forms are covered by
  // the type checks alone.
  const Entry entries[] = {admissionregistration::v1alpha1::AddToScheme, api::v1::AddToScheme,
                           authentication::v1::AddToScheme, authentication::v1beta1::AddToScheme,
                           authorization::v1::AddToScheme, authorization::v1beta1::AddToScheme,
                           certificates::v1beta1::AddToScheme,        apps::v1beta1::AddToScheme, autoscaling::v1::AddToScheme,
                           autoscaling::v2alpha1::AddToScheme, batch::v1::AddToScheme,
                           batch::v2alpha1::AddToScheme, extensions::v1beta1::AddToScheme,
                           networking::v1::AddToScheme,  policy::v1beta1::AddToScheme,
                           rbac::v1beta1::AddToScheme,
                           rbac::v1alpha1::AddToScheme,  settings::v1alpha1::AddToScheme,
                           storage::v1beta1::AddToScheme, storage::v1::AddToScheme};
  // ASSERT ends the test at the first entry that fails, since the lookups below mean nothing on a
  // partly filled scheme.
  for (Entry e : entries) ASSERT_TRUE(e(&scheme).ok());
  // ScheduledJob is looked up in the group and version whose CronJob was compared above, so both
  // names have to be registered there.
  EXPECT_TRUE(scheme.Recognizes({"batch", "v2alpha1", "ScheduledJob"}));
  EXPECT_TRUE(scheme.Recognizes({"policy", "v1beta1", "Eviction"}));
  EXPECT_TRUE(scheme.Recognizes({"apps", "v1beta1", "ControllerRevision"}));
  EXPECT_TRUE(scheme.Recognizes({"extensions", "v1beta1", "DeploymentRollback"}));
  EXPECT_TRUE(scheme.Recognizes({"networking.cvz.internal", "v1", "NetworkPolicy"}));
  EXPECT_TRUE(scheme.Recognizes({"settings.cvz.internal", "v1alpha1", "PodPreset"}));
  // WatchEvent is not particular to authorization; finding it here shows that the shared watch
  // kind is registered under this group version too.
  EXPECT_TRUE(scheme.Recognizes({"authorization.cvz.internal", "v1", "WatchEvent"}));
  EXPECT_TRUE(scheme.Recognizes({"authentication.cvz.internal", "v1", "TokenReview"}));
  EXPECT_TRUE(scheme.Recognizes({"certificates.cvz.internal", "v1beta1", "CertificateSigningRequestList"}));
  EXPECT_TRUE(scheme.Recognizes({"admissionregistration.cvz.internal", "v1alpha1", "InitializerConfiguration"}));

  // Replicas is left unset on purpose, so the 1 expected below has to come from the defaulting
  // that AddToScheme registered.
  extensions::v1beta1::Deployment d;
  machinery::runtime::Object obj = machinery::runtime::Object::From(d);
  scheme.Default(&obj);
  // The value is read back through obj, the object that Default was given, and under the client's
  // type name, which works because it is the server's type.
  EXPECT_EQ(obj.As<extensions::v1beta1::Deployment>()->Spec.Replicas, 1);
}

}  // namespace
}  // namespace unicorv::client::pkg::apis
