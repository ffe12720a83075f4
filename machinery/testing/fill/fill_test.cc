/*
 * Fills the sample Pod and Tree through a Filler, then checks the filled members, the path
 * FirstDifference gives for altered copies, and the error for a leaf without a sample. A Pod needs
 * the samples from WithSamples because filling fails at a leaf that has none, while Tree holds no
 * leaf and fills with a bare Filler.
 */
#include "machinery/testing/fill/fill.h"

#include <gtest/gtest.h>

#include "machinery/testing/records/records.h"

namespace unicorv::machinery::testing::fill {
namespace {

using records::Pod;
using records::Tree;

Filler WithSamples() {
  Filler f;
  f.Sample(reflect::TypeOf<records::Amount>(), R"("100m")");
  f.Sample(reflect::TypeOf<records::IntOrText>(), "8080");
  f.Sample(reflect::TypeOf<records::Stamp>(), R"("2017-03-04T05:06:07Z")");
  f.Sample(reflect::TypeOf<records::RawDoc>(), R"({"a":1})");
  return f;
}

TEST(Fill, EveryMemberHoldsAValueAndDifferencesNameTheirPath) {
  Pod pod;
  Filler f = WithSamples();
  f.FixUp<records::Port>([](records::Port* p) { p->Protocol = "TCP"; });
  ASSERT_TRUE(f.Fill(&pod).ok());
  EXPECT_FALSE(pod.TypeMeta.Kind.empty());
  EXPECT_NE(pod.ObjectMeta.Generation, 0);
  EXPECT_TRUE(pod.ObjectMeta.DeletionGracePeriodSeconds.has_value());
  EXPECT_EQ(pod.ObjectMeta.Labels.size(), 1u);
  // The size checks must end the test on failure, since element 0 is indexed right after them.
  ASSERT_EQ(pod.Spec.Containers.size(), 1u);
  ASSERT_EQ(pod.Spec.Containers[0].Ports.size(), 1u);
  EXPECT_EQ(pod.Spec.Containers[0].Ports[0].Protocol, "TCP");
  EXPECT_NE(pod.ObjectMeta.Name, pod.ObjectMeta.Namespace);  // a running counter
  // The Stamp sample as an instant: 17229 days and 18367 seconds (05:06:07).
  EXPECT_EQ(pod.ObjectMeta.CreationTimestamp.seconds, 1488603967);

  const auto* t = reflect::TypeOf<Pod>();
  Pod other = pod;
  EXPECT_EQ(FirstDifference(t, &pod, &other), "");
  other.Spec.Containers[0].Ports[0].ContainerPort += 1;
  EXPECT_EQ(FirstDifference(t, &pod, &other).rfind(".Spec.Containers[0].Ports[0].ContainerPort: ", 0), 0u)
      << FirstDifference(t, &pod, &other);
  other = pod;
  other.ObjectMeta.Labels.begin()->second = "x";
  EXPECT_NE(FirstDifference(t, &pod, &other).find(".ObjectMeta.Labels[\""), std::string::npos);
  // The changed label is still in place, but DeletionGracePeriodSeconds stands before Labels in
  // the Meta table, so it is the difference named.
  other.ObjectMeta.DeletionGracePeriodSeconds.reset();
  EXPECT_EQ(FirstDifference(t, &pod, &other), ".ObjectMeta.DeletionGracePeriodSeconds: present != absent");
}

TEST(Fill, LeavesNeedASampleAndSelfContainingRecordsStop) {
  Pod pod;
  // CreationTimestamp is the first leaf in Pod's table order, hence Stamp in the message.
  base::Status st = Filler().Fill(&pod);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no sample for the leaf Stamp"), std::string::npos) << st.message();

  Tree tree;
  ASSERT_TRUE(Filler().Fill(&tree).ok());
  EXPECT_FALSE(tree.Name.empty());
  EXPECT_FALSE(tree.Left.has_value());
  EXPECT_TRUE(tree.Children.empty());
}

}  // namespace
}  // namespace unicorv::machinery::testing::fill
