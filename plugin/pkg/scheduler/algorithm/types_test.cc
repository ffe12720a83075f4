/*
 * Checks HostPriority's JSON form and sort order, and that the empty listers succeed with empty
 * lists rather than return errors.
 */
#include "plugin/pkg/scheduler/algorithm/types.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "machinery/reflect/json.h"
#include "plugin/pkg/scheduler/algorithm/fake_listers.h"

namespace unicorv::plugin::pkg::scheduler::algorithm {
namespace {

TEST(HostPriorityTest, WireFormAndOrder) {
  auto json = machinery::reflect::ToJson(HostPriority{"n1", 7});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"Host":"n1","Score":7})");
  HostPriority back;
  // A score below the usual 0 to 10 still decodes, since the JSON form does not enforce that
  // range.
  ASSERT_TRUE(machinery::reflect::FromJson(R"({"Host":"n2","Score":-3})", &back).ok());
  EXPECT_EQ(back, (HostPriority{"n2", -3}));

  // Hosts a and b tie at 5, so the name decides there; a's other entry, 9, still sorts last
  // because the score is compared before the host.
  HostPriorityList list{{"b", 5}, {"a", 5}, {"c", 1}, {"a", 9}};
  std::sort(list.begin(), list.end(), HostPriorityLess);
  EXPECT_EQ(list, (HostPriorityList{{"c", 1}, {"a", 5}, {"b", 5}, {"a", 9}})) << "by score, ties by host";
}

TEST(EmptyListersTest, AnswerNothing) {
  v1::Pod pod;
  auto rcs = EmptyControllerLister().GetPodControllers(pod);
  auto rcs_all = EmptyControllerLister().List(machinery::labels::Selector::Everything());
  auto rss = EmptyReplicaSetLister().GetPodReplicaSets(pod);
  auto sss = EmptyStatefulSetLister().GetPodStatefulSets(pod);
  ASSERT_TRUE(rcs.ok() && rcs_all.ok() && rss.ok() && sss.ok());
  EXPECT_TRUE(rcs->empty() && rcs_all->empty() && rss->empty() && sss->empty());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm
