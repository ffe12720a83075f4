/*
 * Calls the create validator directly and compares its errors as rendered text. Cases start from
 * one valid object and change a single part, so the errors seen come from that change.
 */
#include "pkg/registry/extensions/thirdpartyresource/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::pkg::registry::extensions::thirdpartyresource {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Texts(const field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

ext::ThirdPartyResource Valid() {
  ext::ThirdPartyResource t;
  // The first segment, cron-tab, has a dash, so the valid case also covers turning a dashed
  // segment into a kind.
  t.ObjectMeta.Name = "cron-tab.stable.example.com";
  t.Versions = {{"v1"}};
  return t;
}

TEST(ThirdPartyResource, Create) {
  EXPECT_THAT(ValidateThirdPartyResource(Valid()), IsEmpty());

  ext::ThirdPartyResource two = Valid();
  two.ObjectMeta.Name = "example.com";
  EXPECT_THAT(Texts(ValidateThirdPartyResource(two)),
              ElementsAre("metadata.name: Invalid value: \"example.com\": must be at least three segments long: "
                          "<kind>.<domain>.<tld>"));

  ext::ThirdPartyResource none = Valid();
  none.Versions.clear();
  EXPECT_THAT(Texts(ValidateThirdPartyResource(none)),
              ElementsAre("versions: Required value: must specify at least one version"));

  ext::ThirdPartyResource versions = Valid();
  // Index 0 holds the first v1 and passes. Index 3 gives two errors, because the empty-name error
  // is added before the duplicate check.
  versions.Versions = {{"v1"}, {""}, {"v1"}, {""}, {"V2"}};
  auto errs = Texts(ValidateThirdPartyResource(versions));
  // Ends the test on a wrong count, since the lines below index up to errs[4].
  ASSERT_EQ(errs.size(), 5u) << ::testing::PrintToString(errs);
  EXPECT_EQ(errs[0], "versions[1].name: Invalid value: \"\": must not be empty");
  EXPECT_EQ(errs[1], "versions[2].name: Duplicate value: \"v1\"");
  EXPECT_EQ(errs[2], "versions[3].name: Invalid value: \"\": must not be empty");
  EXPECT_EQ(errs[3], "versions[3].name: Duplicate value: \"\"");  // an empty name repeated
  // Checks the prefix only, which leaves the wording of the label rule open.
  EXPECT_EQ(errs[4].rfind("versions[4].name: Invalid value: \"V2\": ", 0), 0u) << errs[4];
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::thirdpartyresource
