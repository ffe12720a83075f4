#include "plugin/cmd/corv-scheduler/app/options/options.h"

#include "pkg/apis/componentconfig/values.h"

namespace unicorv::plugin::cmd::corv_scheduler::app::options {

UNICORV_RECORD(SchedulerServer,
    UNICORV_INLINE(CorvSchedulerConfiguration),
    UNICORV_FIELD(Master, "master"),
    UNICORV_FIELD(Corvconfig, "corvconfig"))

SchedulerServer NewSchedulerServer() {
  using namespace std::chrono_literals;
  SchedulerServer s;
  auto& c = s.CorvSchedulerConfiguration;
  c.Port = 10251;
  c.Address = "127.0.0.1";
  c.AlgorithmProvider = "DefaultProvider";
  c.ContentType = "application/vnd.corvane.protobuf";
  c.CorvAPIQPS = 50;
  c.CorvAPIBurst = 100;
  c.SchedulerName = "default-scheduler";
  c.HardPodAffinitySymmetricWeight = 1;
  c.FailureDomains =
      "corvane.internal/hostname,failure-domain.beta.corvane.internal/zone,failure-domain.beta.corvane.internal/region";
  c.LockObjectNamespace = "corv-system";
  c.LockObjectName = "corv-scheduler";
  c.PolicyConfigMapNamespace = "corv-system";
  c.LeaderElection.LeaderElect = true;
  c.LeaderElection.LeaseDuration = componentconfig::Span(15s);
  c.LeaderElection.RenewDeadline = componentconfig::Span(10s);
  c.LeaderElection.RetryPeriod = componentconfig::Span(2s);
  c.LeaderElection.ResourceLock = "endpoints";
  return s;
}

}  // namespace unicorv::plugin::cmd::corv_scheduler::app::options
