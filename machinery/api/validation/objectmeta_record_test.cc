// The rules instantiated with the API's own metadata record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machinery/api/validation/objectmeta.h"
#include "machinery/apis/meta/v1/types.h"

namespace unicorv::machinery::api::validation {
namespace {

namespace v1 = machinery::apis::meta::v1;

TEST(ObjectMetaRecord, CreateAndUpdate) {
  v1::ObjectMeta meta;
  meta.Name = "web";
  meta.Namespace = "default";
  meta.OwnerReferences.push_back(v1::OwnerReference{"v1", "Event", "e", "u", true, {}});
  auto errs = ValidateObjectMeta(meta, true, NameIsDNSSubdomain, util::validation::field::NewPath("metadata"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].detail, "/v1, Kind=Event is disallowed from being an owner");

  v1::ObjectMeta old = meta;
  old.ResourceVersion = "1";
  v1::ObjectMeta now = old;
  now.UID = "changed";
  auto up = ValidateObjectMetaUpdate(now, old, util::validation::field::NewPath("metadata"));
  ASSERT_EQ(up.size(), 2u);  // the owner reference again, and the UID
  EXPECT_EQ(up[0].field, "metadata.uid");
}

}  // namespace
}  // namespace unicorv::machinery::api::validation
