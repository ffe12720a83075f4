#include "plugin/cmd/corv-scheduler/app/options/options.h"

#include "pkg/api/register.h"
#include "pkg/apis/componentconfig/install/install.h"
#include "pkg/apis/componentconfig/v1alpha1/defaults.h"
#include "pkg/apis/componentconfig/v1alpha1/types.h"
#include "pkg/apis/componentconfig/values.h"

namespace unicorv::plugin::cmd::corv_scheduler::app::options {

UNICORV_RECORD(SchedulerServer,
    UNICORV_INLINE(CorvSchedulerConfiguration),
    UNICORV_FIELD(Master, "master"),
    UNICORV_FIELD(Corvconfig, "corvconfig"))

SchedulerServer NewSchedulerServer() {
  // The starting values are the versioned record's defaults, as a
  // configuration file's would be.
  pkg::apis::componentconfig::install::InstallDefault();
  namespace ext = ::unicorv::pkg::apis::componentconfig::v1alpha1;
  ext::CorvSchedulerConfiguration versioned;
  ext::SetObjectDefaults_CorvSchedulerConfiguration(&versioned);
  SchedulerServer s;
  auto in = machinery::runtime::MakeObject(versioned);
  auto out = machinery::runtime::MakeObject(componentconfig::CorvSchedulerConfiguration{});
  if (pkg::api::Scheme().Convert(*in, out.get(), nullptr).ok()) {
    s.CorvSchedulerConfiguration = *out->As<componentconfig::CorvSchedulerConfiguration>();
  }
  auto& c = s.CorvSchedulerConfiguration;
  c.LeaderElection.LeaderElect = true;
  // Health, metrics, the configuration and profiling are served without
  // authentication: to this host only.
  c.Address = "127.0.0.1";
  return s;
}

}  // namespace unicorv::plugin::cmd::corv_scheduler::app::options
