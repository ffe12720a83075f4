/*
 * Checks the private registry from outside: which kinds its scheme knows, and that query
 * parameters become internal list options with parsed selectors.
 */
#include <gtest/gtest.h>

#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::machinery::apis::meta::internalversion {
namespace {

TEST(PrivateScheme, KindsAndQueryParameters) {
  const runtime::Scheme& s = Scheme();
  EXPECT_TRUE(s.Recognizes({"meta.cvz.internal", "__internal", "Table"}));
  EXPECT_TRUE(s.Recognizes({"meta.cvz.internal", "v1alpha1", "Table"}));
  EXPECT_TRUE(s.Recognizes({"meta.cvz.internal", "__internal", "ListOptions"}));
  EXPECT_TRUE(s.Recognizes({"meta.cvz.internal", "v1", "ListOptions"}));
  // The first value says whether the type is unversioned, the second whether it is registered at
  // all; the first means little without the second.
  auto [unversioned, registered] = s.IsUnversioned(runtime::Object::From(metav1::DeleteOptions{}));
  EXPECT_TRUE(unversioned && registered);

  runtime::Object opts = runtime::Object::From(ListOptions{});
  runtime::QueryValues q = {{"labelSelector", {"a=b"}}, {"fieldSelector", {"metadata.name=x"}}, {"watch", {"true"}}};
  // The query is read as v1 and the target holds the internal type, so success depends on the
  // registered conversion between the two.
  base::Status st = ParameterCodec().DecodeParameters(q, metav1::SchemeGroupVersion(), &opts);
  ASSERT_TRUE(st.ok()) << st.ToString();
  const ListOptions* lo = opts.As<ListOptions>();
  ASSERT_TRUE(lo->LabelSelector.has_value());
  EXPECT_EQ(lo->LabelSelector->String(), "a=b");
  EXPECT_EQ(lo->FieldSelector->String(), "metadata.name=x");
  EXPECT_TRUE(lo->Watch);

  runtime::Object bad = runtime::Object::From(ListOptions{});
  // The unclosed "in (" makes the label parser fail, and that error must come out of the decoding
  // call.
  EXPECT_FALSE(ParameterCodec().DecodeParameters({{"labelSelector", {"a in ("}}}, metav1::SchemeGroupVersion(), &bad).ok());
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::internalversion
