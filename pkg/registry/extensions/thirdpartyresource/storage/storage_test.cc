// ThirdPartyResource objects over the real store: what validation refuses
// (short names, kinds that are not letters, no or bad versions, a bare
// generate-name), selection by labels only, unconditional updates.
#include "pkg/registry/extensions/thirdpartyresource/storage/storage.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/internalversion/types.h"
#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresource::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// Each string becomes one version, in order. Empty and repeated strings are kept, so the cases can
// build invalid objects, and an empty list gives an object without versions.
ext::ThirdPartyResource TPR(std::string name, std::vector<std::string> versions) {
  ext::ThirdPartyResource r;
  r.ObjectMeta.Name = std::move(name);
  for (auto& v : versions) r.Versions.push_back({std::move(v)});
  return r;
}

TEST(ThirdPartyResourceStorage, ValidationNamesAndVersions) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const rest::Context ctx;

  struct Case {
    ext::ThirdPartyResource obj;
    const char* refusal;  // "" : stored
  };
  // The generate-name would be a valid name by itself, so the refusal can only come from the empty
  // name.
  ext::ThirdPartyResource generate_only = TPR("", {"v1"});
  generate_only.ObjectMeta.GenerateName = "cron-tab.example.com";
  // All cases share one store. "crontab.example" has two segments where three are needed. The
  // names that occur more than once, or again in another test, cause no clash, because each
  // accepted name is created just once here.
  const Case cases[] = {
      {TPR("cron-tab.example.com", {"v1", "v2"}), ""},
      {TPR("crontab.example", {"v1"}), "must be at least three segments long: <kind>.<domain>.<tld>"},
      {TPR("backup.example.com", {}), "must specify at least one version"},
      {TPR("policy.example.com", {"v1", ""}), "must not be empty"},
      {TPR("policy.example.com", {"v1", "v1"}), "Duplicate value"},
      {TPR("policy.example.com", {"V_1"}), "a DNS-1123 label"},
      // A kind of letters and digits, starting with a capital.
      {TPR("cron2.example.com", {"v1"}), ""},
      {TPR("2cron.example.com", {"v1"}), "must start with a lower-case letter"},
      {TPR("cron--tab.example.com", {"v1"}), "must start with a lower-case letter"},
      {generate_only, "name or generateName is required"},
  };
  for (const Case& c : cases) {
    auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(c.obj), false);
    // An empty refusal text marks a case that must be stored; the first character is tested, since
    // comparing the pointers would not compare the texts.
    if (*c.refusal == '\0') {
      ASSERT_FALSE(err) << c.obj.ObjectMeta.Name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.obj.ObjectMeta.Name << " was stored";
    // Code 422 tells a validation refusal apart from other failures, such as 409 for a name
    // already taken. The text is matched as a substring, so the rest of the message may vary.
    EXPECT_EQ(registrytest::Code(err), 422) << err.Text();
    EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << c.obj.ObjectMeta.Name << ": " << err.Text();
  }
}

TEST(ThirdPartyResourceStorage, LabelSelectionAndUnconditionalUpdate) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  const rest::Context ctx;
  // Only this object carries a label, so selecting "team=a" must return it and leave out the
  // second one.
  ext::ThirdPartyResource a = TPR("cron-tab.example.com", {"v1"});
  a.ObjectMeta.Labels = {{"team", "a"}};
  ASSERT_FALSE((*s)->Create(ctx, runtime::MakeObject(a), false).second);
  ASSERT_FALSE((*s)->Create(ctx, runtime::MakeObject(TPR("backup.example.com", {"v1"})), false).second);

  // Both selector texts must parse, as the results are dereferenced directly. An empty text
  // selects everything. A failed list is recorded as a test failure and gives no names, so the
  // null list is not read.
  auto list = [&](std::string labels, std::string fields) {
    namespace mi = ::unicorv::machinery::apis::meta::internalversion;
    mi::ListOptions o;
    o.LabelSelector = *machinery::labels::Parse(labels);
    o.FieldSelector = *machinery::fields::ParseSelector(fields);
    auto [l, err] = (*s)->List(ctx, &o);
    EXPECT_FALSE(err) << err.Text();
    return err ? std::vector<std::string>{} : registrytest::Names<ext::ThirdPartyResourceList>(l);
  };
  EXPECT_EQ(list("team=a", ""), std::vector<std::string>{"cron-tab.example.com"});
  EXPECT_EQ(list("", "").size(), 2u);
  // An object of that name is stored, so the empty answer shows that the name is not offered as a
  // field to select on, not that the object is missing.
  EXPECT_TRUE(list("", "metadata.name=backup.example.com").empty()) << "no field is selectable";

  // This object is built afresh rather than read back, so it carries no resource version. The
  // update must still succeed, and the stored object goes from one version to two.
  ext::ThirdPartyResource b = TPR("backup.example.com", {"v1", "v2"});
  b.Description = "nightly";
  auto res = (*s)->Update(ctx, b.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(b), &pkg::api::Scheme()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<ext::ThirdPartyResource>()->Versions.size(), 2u);
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::thirdpartyresource::storage
