// The predicate and AppArmor admission handlers.
#include "pkg/corvlet/lifecycle/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;

std::shared_ptr<const v1::Node> NodeWithCPU(const std::string& cpu) {
  auto n = std::make_shared<v1::Node>();
  n->ObjectMeta.Name = "node";
  n->Status.Allocatable["cpu"] = machinery::api::resource::MustParse(cpu);
  n->Status.Allocatable["memory"] = machinery::api::resource::MustParse("1Gi");
  n->Status.Allocatable["pods"] = machinery::api::resource::MustParse("10");
  return n;
}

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
  auto refused = fits->Admit({PodAsking("3"), {}});
  EXPECT_FALSE(refused.Admit);
  EXPECT_EQ(refused.Reason, "OutOfcpu");
  EXPECT_TRUE(refused.Message.starts_with("Node didn't have enough resource: cpu, requested: 3000")) << refused.Message;

  auto rescued = NewPredicateAdmitHandler(
      [] { return base::Result<std::shared_ptr<const v1::Node>>(NodeWithCPU("2")); }, std::make_shared<FreeingHandler>());
  EXPECT_TRUE(rescued->Admit({PodAsking("3"), {}}).Admit) << "preemption made room";

  auto no_node = NewPredicateAdmitHandler(
      [] { return base::Result<std::shared_ptr<const v1::Node>>(base::Unavailable("down")); }, nullptr);
  auto r = no_node->Admit({PodAsking("1"), {}});
  EXPECT_EQ(r.Reason, "InvalidNodeInfo");
  EXPECT_EQ(r.Message, "Corvlet cannot get node info.");
}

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
  auto running = PodAsking("1");
  running->Status.Phase = "Running";
  EXPECT_TRUE(h->Admit({running, {}}).Admit);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::lifecycle
