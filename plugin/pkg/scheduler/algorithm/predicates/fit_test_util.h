// Test helpers: reasons as texts, and running a predicate with and without
// metadata (both must agree).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/pkg/scheduler/algorithm/fake_listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates::testing {

// Reason texts, with resource shortfalls written "name requested/used/capacity".
inline std::vector<std::string> Texts(const FitResult& r) {
  std::vector<std::string> out;
  for (const auto& reason : r.reasons) {
    if (const auto* ir = dynamic_cast<const InsufficientResourceError*>(reason.get())) {
      out.push_back(ir->ResourceName + " " + std::to_string(ir->requested()) + "/" + std::to_string(ir->used()) + "/" +
                    std::to_string(ir->capacity()));
    } else {
      out.push_back(reason->GetReason());
    }
  }
  return out;
}

// Runs the predicate with and without metadata and checks that both agree.
inline FitResult Check(const FitPredicate& p, const PodRef& pod, const NodeInfo* info) {
  NodeInfoMap infos;
  if (info && info->Node()) infos[info->Node()->ObjectMeta.Name] = info->Clone();
  auto meta = PredicateMetadataFactory(std::make_shared<FakePodLister>(std::vector<PodRef>{})).GetMetadata(pod, infos);
  EXPECT_NE(meta, nullptr);
  FitResult with = p(*pod, meta.get(), info);
  FitResult without = p(*pod, nullptr, info);
  EXPECT_EQ(with.fit, without.fit);
  EXPECT_EQ(Texts(with), Texts(without));
  EXPECT_EQ(with.error.message(), without.error.message());
  return with;
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates::testing
