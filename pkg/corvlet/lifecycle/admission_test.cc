// The predicate and AppArmor admission handlers.
#include "pkg/corvlet/lifecycle/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;

// The cpu is the one resource the tests vary: the pods they build ask for nothing else, so a
// refusal for resources comes down to this figure against the pods' cpu.
std::shared_ptr<const v1::Node> NodeWithCPU(const std::string& cpu) {
  auto n = std::make_shared<v1::Node>();
  n->ObjectMeta.Name = "node";
  n->Status.Allocatable["cpu"] = machinery::api::resource::MustParse(cpu);
  n->Status.Allocatable["memory"] = machinery::api::resource::MustParse("1Gi");
  n->Status.Allocatable["pods"] = machinery::api::resource::MustParse("10");
  return n;
}

// Names the node that NodeWithCPU builds, so the pod's NodeName gives no reason to refuse it. The
// Pending phase matters to the AppArmor test, where a Running pod is treated differently.
std::shared_ptr<v1::Pod> PodAsking(const std::string& cpu) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Name = "web";
  p->ObjectMeta.Namespace = "default";
  p->Spec.NodeName = "node";
  v1::Container c;
  c.Name = "app";
  c.Resources.Requests["cpu"] = machinery::api::resource::MustParse(cpu);
  p->Spec.Containers.push_back(c);
  p->Status.Phase = "Pending";
  return p;
}

// Stands for a recovery that succeeded: the first field admits, and there are no reasons left and
// no error.
class FreeingHandler : public AdmissionFailureHandler {
 public:
  Outcome HandleAdmissionFailure(const v1::Pod&, const std::vector<algorithm::PredicateFailureReasonRef>&) override {
    return {true, {}, {}};
  }
};

TEST(PredicateAdmitHandler, RefusalsByFirstReason) {
  auto fits = NewPredicateAdmitHandler([] { return base::Result<std::shared_ptr<const v1::Node>>(NodeWithCPU("2")); },
                                       nullptr);
  EXPECT_TRUE(fits->Admit({PodAsking("1"), {}}).Admit);
  // 3 cpu against an allocatable 2 fails. The message counts in thousandths of a cpu, so 3 is
  // shown as 3000; only the start of the message is compared.
  auto refused = fits->Admit({PodAsking("3"), {}});
  EXPECT_FALSE(refused.Admit);
  EXPECT_EQ(refused.Reason, "OutOfcpu");
  EXPECT_TRUE(refused.Message.starts_with("Node didn't have enough resource: cpu, requested: 3000")) << refused.Message;

  // The same 3 cpu request that was refused above, so the admission can only come from the
  // recovery handler's answer.
  auto rescued = NewPredicateAdmitHandler(
      [] { return base::Result<std::shared_ptr<const v1::Node>>(NodeWithCPU("2")); }, std::make_shared<FreeingHandler>());
  EXPECT_TRUE(rescued->Admit({PodAsking("3"), {}}).Admit) << "preemption made room";

  // A failing node getter refuses even a pod that would fit, and its own text, "down", does not
  // reach the message.
  auto no_node = NewPredicateAdmitHandler(
      [] { return base::Result<std::shared_ptr<const v1::Node>>(base::Unavailable("down")); }, nullptr);
  auto r = no_node->Admit({PodAsking("1"), {}});
  EXPECT_EQ(r.Reason, "InvalidNodeInfo");
  EXPECT_EQ(r.Message, "Corvlet cannot get node info.");
}

// What a recovery attempt answers, as the test sets it.
class FixedRecovery : public AdmissionFailureHandler {
 public:
  explicit FixedRecovery(Outcome o) : o_(std::move(o)) {}
  Outcome HandleAdmissionFailure(const v1::Pod&, const std::vector<algorithm::PredicateFailureReasonRef>&) override {
    return o_;
  }

 private:
  Outcome o_;
};

// A reason of a kind the handler does not know.
class OddReason : public algorithm::PredicateFailureReason {
 public:
  // This text reaches the message only; the reason reported for such a kind is a fixed one.
  std::string GetReason() const override { return "odd"; }
};

// The reason and message a refused pod's status shows, by the kind of the
// first reason left, and the first in the predicates' order when several are.
TEST(PredicateAdmitHandler, ReasonAndMessageByKindOfTheFirstReason) {
  auto node = [] { return base::Result<std::shared_ptr<const v1::Node>>(NodeWithCPU("2")); };
  // Passed as the node's other pod; it takes host port 80 and 1 of the 2 cpu.
  auto holder = PodAsking("1");
  v1::ContainerPort port;
  port.HostPort = 80;
  port.ContainerPort = 80;
  holder->Spec.Containers[0].Ports.push_back(port);
  auto wants_port = [&](const std::string& cpu) {
    auto p = PodAsking(cpu);
    p->ObjectMeta.Name = "other";
    p->Spec.Containers[0].Ports.push_back(port);
    return p;
  };
  auto plain = NewPredicateAdmitHandler(node, nullptr);
  // 1 cpu held plus 1 asked is exactly the 2 allocatable, so the resources fit and the host port
  // clash is what refuses the pod.
  auto r = plain->Admit({wants_port("1"), {holder}});
  EXPECT_EQ(r.Reason, "PodFitsHostPorts");
  EXPECT_EQ(r.Message, "Predicate PodFitsHostPorts failed");
  // 1 held plus 3 asked exceeds 2, so both the cpu and the port fail, and the cpu reason is the
  // one reported.
  EXPECT_EQ(plain->Admit({wants_port("3"), {holder}}).Reason, "OutOfcpu") << "resources come first";

  using Outcome = AdmissionFailureHandler::Outcome;
  struct Case {
    const char* name;
    Outcome outcome;
    std::string reason, message;
  } cases[] = {
      {"recovery fails", {false, {}, base::Internal("boom")}, "UnexpectedAdmissionError",
       "Unexpected error while attempting to recover from admission failure: boom"},
      {"no reason left", {false, {}, {}}, "UnknownReason",
       "GeneralPredicates failed due to unknown reason, which is unexpected."},
      {"free text", {false, {std::make_shared<predicates::FailureReason>("NodeGone")}, {}}, "NodeGone",
       "Failure: NodeGone"},
      {"predicate", {false, {predicates::ReasonHostName, std::make_shared<predicates::FailureReason>("x")}, {}},
       "HostName", "Predicate HostName failed"},
      {"unknown kind", {false, {std::make_shared<OddReason>()}, {}}, "UnexpectedPredicateFailureType",
       "GeneralPredicates failed due to odd, which is unexpected."},
  };
  // Asking 3 cpu on a node of 2 is what brings the recovery handler in. Its outcome then replaces
  // the predicates' reasons: no case reports OutOfcpu, although the cpu was what failed.
  for (const auto& c : cases) {
    auto h = NewPredicateAdmitHandler(node, std::make_shared<FixedRecovery>(c.outcome));
    auto got = h->Admit({PodAsking("3"), {}});
    EXPECT_FALSE(got.Admit) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
  }
}

// Refuses whatever pod it is given, so an admitted pod shows that the validator's verdict was not
// applied.
class RefusingAppArmor : public AppArmorValidator {
 public:
  base::Status Validate(const v1::Pod&) override { return base::FailedPrecondition("profile not loaded"); }
};

TEST(AppArmorAdmitHandler, OnlyPendingPods) {
  auto h = NewAppArmorAdmitHandler(std::make_shared<RefusingAppArmor>());
  auto pending = PodAsking("1");
  auto r = h->Admit({pending, {}});
  EXPECT_FALSE(r.Admit);
  EXPECT_EQ(r.Reason, "AppArmor");
  EXPECT_EQ(r.Message, "Cannot enforce AppArmor: profile not loaded");
  // Same request and validator as above; the phase alone turns the refusal into an admission.
  auto running = PodAsking("1");
  running->Status.Phase = "Running";
  EXPECT_TRUE(h->Admit({running, {}}).Admit);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::lifecycle
