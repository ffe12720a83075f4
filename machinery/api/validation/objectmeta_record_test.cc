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
  // All four texts are filled in, so the ban on core Events is the only rule that fires.
  meta.OwnerReferences.push_back(v1::OwnerReference{"v1", "Event", "e", "u", true, {}});
  auto errs = ValidateObjectMeta(meta, true, NameIsDNSSubdomain, util::validation::field::NewPath("metadata"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].detail, "/v1, Kind=Event is disallowed from being an owner");

  v1::ObjectMeta old = meta;
  // An update without a resource version would add an error of its own.
  old.ResourceVersion = "1";
  v1::ObjectMeta now = old;
  // Repair fills only an empty UID, so this one stays and is reported. With the repair switch off
  // the UID would be reported twice, making three errors.
  now.UID = "changed";
  auto up = ValidateObjectMetaUpdate(now, old, util::validation::field::NewPath("metadata"));
  ASSERT_EQ(up.size(), 2u);  // the owner reference again, and the UID
  EXPECT_EQ(up[0].field, "metadata.uid");
}

TEST(ObjectMetaRecord, ChangedInitializerResultShowsTheNewStatus) {
  v1::Initializers old_init;
  old_init.Result = v1::Status{};
  old_init.Result->Status_ = "Failure";
  v1::Initializers new_init = old_init;
  // Both results keep the status "Failure", so only the message differs and the immutability of
  // the stored result is what fails.
  new_init.Result->Message = "denied";
  auto path = util::validation::field::NewPath("metadata", "initializers");
  auto errs = ValidateInitializersUpdate(std::optional(new_init), std::optional(old_init), path);
  ASSERT_EQ(errs.size(), 1u);
  std::string text = errs[0].String();
  EXPECT_THAT(text, ::testing::StartsWith("metadata.initializers.result: Invalid value: Status{"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"denied\""));
  EXPECT_THAT(text, ::testing::EndsWith(": field is immutable"));
}

TEST(ObjectMetaRecord, TimesCompareByInstant) {
  v1::ObjectMeta old;
  old.Name = "web";
  old.ResourceVersion = "1";
  old.DeletionTimestamp = v1::Time::Unix(1000, 0, v1::Zone::kUTC);
  v1::ObjectMeta now = old;
  now.DeletionTimestamp = old.DeletionTimestamp->In(v1::Zone::kLocal);
  auto path = util::validation::field::NewPath("metadata");
  // The default repair copies the stored deletion time into now before comparing, so the calls
  // below are what set the two zones against each other.
  EXPECT_TRUE(ValidateObjectMetaUpdate(now, old, path).empty());
  std::optional<v1::Time> utc = v1::Time::Unix(1000, 0, v1::Zone::kUTC);
  std::optional<v1::Time> local = utc->In(v1::Zone::kLocal);
  EXPECT_TRUE(ValidateImmutableField(local, utc, path).empty());
  EXPECT_TRUE(ValidateImmutableField(*local, *utc, path).empty());
  // One second later is another instant; an absent time against a set one also counts as a change,
  // decided without dereferencing either.
  EXPECT_EQ(ValidateImmutableField(std::optional<v1::Time>(v1::Time::Unix(1001, 0)), utc, path).size(), 1u);
  EXPECT_EQ(ValidateImmutableField(std::optional<v1::Time>(), utc, path).size(), 1u);
}

}  // namespace
}  // namespace unicorv::machinery::api::validation
