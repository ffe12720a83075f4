// Third-party data over the real store: the key layout, name rules, and the
// freeze that refuses writes while reads go on. The kind and group a
// declaration's name gives.
#include "pkg/registry/extensions/thirdpartyresourcedata/storage.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/waiting_executor.h"
#include "pkg/api/register.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;

// The document carries no metadata, so namespace and name come from ObjectMeta alone.
ext::ThirdPartyResourceData Data(std::string ns, std::string name) {
  ext::ThirdPartyResourceData d;
  d.ObjectMeta.Namespace = std::move(ns);
  d.ObjectMeta.Name = std::move(name);
  d.Data = machinery::reflect::Bytes(R"({"kind":"Policy","spec":{"n":1}})");
  return d;
}

TEST(ThirdPartyNames, KindAndGroupOfADeclaration) {
  struct Case {
    const char* name;
    const char* kind;  // "" : refused with `error`
    const char* group;
    const char* error;
  };
  // "v2-beta3x" shows the whole rule: v is raised to V, 2 is kept, the dash is dropped and raises
  // b to B, giving V2Beta3x. A trailing dash has nothing to raise, so "cron-" is simply Cron.
  // "Cron" fails because C (67) less 32 is '#'. ".example.com" has the two dots the length check
  // wants, but its kind is empty and holds no letter.
  const Case cases[] = {
      {"cron-tab.example.com", "CronTab", "example.com", ""},
      {"crontab.example.com", "Crontab", "example.com", ""},
      {"a.b.c.d", "A", "b.c.d", ""},
      {"crontab.example", "", "", "unexpectedly short resource name: crontab.example, expected at least <kind>.<domain>.<tld>"},
      {"cron2.example.com", "Cron2", "example.com", ""},
      {"v2-beta3x.example.com", "V2Beta3x", "example.com", ""},
      {"cron-.example.com", "Cron", "example.com", ""},
      // A raised dash is a carriage return, a raised digit a control character.
      {"cron--tab.example.com", "", "", "lower-case letter"},
      {"2cron.example.com", "", "", "lower-case letter"},
      {"cron-2.example.com", "", "", "lower-case letter"},
      {"-cron.example.com", "", "", "lower-case letter"},
      {".example.com", "", "", "lower-case letter"},
      {"Cron.example.com", "", "", "lower-case letter"},
  };
  for (const Case& c : cases) {
    ext::ThirdPartyResource r;
    r.ObjectMeta.Name = c.name;
    auto kg = ExtractApiGroupAndKind(r);
    if (*c.kind == '\0') {
      ASSERT_FALSE(kg.ok()) << c.name;
      // A substring match, so the rows for bad characters need only a telling part of the message.
      EXPECT_NE(kg.status().message().find(c.error), std::string::npos) << kg.status().message();
      continue;
    }
    ASSERT_TRUE(kg.ok()) << c.name << ": " << kg.status().message();
    EXPECT_EQ(kg->kind, c.kind);
    EXPECT_EQ(kg->group, c.group);
  }
  // The served name follows plural rules, unlike the storage key, which ends in "policys" for the
  // same kind.
  EXPECT_EQ(PluralOf("example.com", "v1", "Policy"), "policies");
}

TEST(ThirdPartyDataValidation, CreateAndUpdateRules) {
  struct Case {
    const char* what;
    ext::ThirdPartyResourceData obj;
    bool ok;
  } cases[] = {
      {"a DNS label in a namespace", Data("ns", "p1"), true},
      {"a dotted name is no label", Data("ns", "a.b"), false},
      {"a namespace is required", Data("", "p1"), false},
  };
  // An empty error list means accepted. A failed row does not stop the loop, so the others are
  // still reported.
  for (auto& c : cases) EXPECT_EQ(ValidateThirdPartyResourceData(c.obj).empty(), c.ok) << c.what;

  // An update checks the metadata rules only: a new document is taken, a
  // moved object is not.
  auto old = Data("ns", "p1");
  // Set before the copies are made, so that both carry the same version and each differs from the
  // old object in one field alone.
  old.ObjectMeta.ResourceVersion = "1";
  auto changed = old;
  // Not even JSON, to show that the update rules never look into the document.
  changed.Data = machinery::reflect::Bytes("not json");
  EXPECT_TRUE(ValidateThirdPartyResourceDataUpdate(changed, old).empty());
  auto moved = old;
  moved.ObjectMeta.Namespace = "other";
  EXPECT_FALSE(ValidateThirdPartyResourceDataUpdate(moved, old).empty());
}

TEST(ThirdPartyDataStorage, KeysNamesAndFreeze) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  // The options are set up for the extensions group, where the records belong; example.com reaches
  // the store only as part of the key prefix.
  auto s = NewREST(grouptest::Options(hoard, {{"extensions", "v1beta1"}}), "example.com", "Policy");
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ((*s)->Kind(), "Policy");
  auto ctx = registrytest::NamespaceContext("ns");

  auto [made, err] = (*s)->Create(ctx, runtime::MakeObject(Data("ns", "p1")), false);
  ASSERT_FALSE(err) << err.Text();
  // The key segment appends "s" to the lower-cased kind, plural or not.
  auto raw = hoard.client()->kv().Get(::unicorv::hoard::clientv3::Context(), "/registry/ThirdPartyResourceData/example.com/policys/ns/p1");
  ASSERT_TRUE(raw.ok());
  // One entry under this exact key proves the layout: the root "/registry", the prefix made by
  // NewREST, then namespace and name.
  EXPECT_EQ(raw->kvs_size(), 1);
  // This has to come before the freeze, after which the same call would answer 503 without being
  // validated.
  EXPECT_EQ(registrytest::Code((*s)->Create(ctx, runtime::MakeObject(Data("ns", "a.b")), false).second), 422)
      << "object names are DNS labels";

  (*s)->Freeze();
  (*s)->Freeze();  // twice is harmless
  // Code and text are both checked, so a 503 with some other cause does not count as frozen.
  auto frozen = [](const machinery::util::errors::Error& e) {
    return registrytest::Code(e) == 503 && e.Text().find("TPR data is temporarily frozen") != std::string::npos;
  };
  // p2 is a valid, unused name, so the freeze is the only reason to refuse it. The list further
  // down confirms that it was not stored.
  EXPECT_TRUE(frozen((*s)->Create(ctx, runtime::MakeObject(Data("ns", "p2")), false).second));
  EXPECT_TRUE(frozen((*s)->Update(ctx, "p1", *server::registry::rest::DefaultUpdatedObjectInfo(
                                                  runtime::MakeObject(Data("ns", "p1")), &pkg::api::Scheme()))
                         .err));
  EXPECT_TRUE(frozen((*s)->Delete(ctx, "p1", nullptr).err));
  EXPECT_TRUE(frozen((*s)->DeleteCollection(ctx, nullptr, nullptr).second));
  // The same writes in the continuation form the HTTP handlers call.
  const REST& r = **s;
  // The lambdas hold ctx and r by reference, which is fine because they are run within this test.
  const std::pair<const char*, std::function<machinery::util::errors::Error()>> async_writes[] = {
      {"create",
       [&] {
         // RunWaiting turns the continuation form into a plain return value: it waits for done and
         // returns what done was given. On frozen data done is called directly, before CreateAsync
         // returns, and the executor is not used.
         return base::RunWaiting<rest::ObjectResult>([&](auto here, auto done) {
                  r.CreateAsync(ctx, runtime::MakeObject(Data("ns", "p2")), false, here, done);
                }).second;
       }},
      {"update",
       [&] {
         // Update and delete results carry their error as err, while create and delete collection
         // return a pair with the error second.
         return base::RunWaiting<rest::UpdateResult>([&](auto here, auto done) {
                  r.UpdateAsync(ctx, "p1",
                                server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(Data("ns", "p1")),
                                                                                 &pkg::api::Scheme()),
                                here, done);
                }).err;
       }},
      {"delete",
       [&] {
         return base::RunWaiting<rest::DeleteResult>(
                    [&](auto here, auto done) { r.DeleteAsync(ctx, "p1", std::nullopt, here, done); })
             .err;
       }},
      {"delete collection",
       [&] {
         return base::RunWaiting<rest::ObjectResult>([&](auto here, auto done) {
                  r.DeleteCollectionAsync(ctx, std::nullopt, std::nullopt, here, done);
                }).second;
       }},
  };
  for (const auto& [what, write] : async_writes) EXPECT_TRUE(frozen(write())) << what;
  // p1 is still there after two refused deletes and two refused collection deletes.
  auto [got, gerr] = (*s)->Get(ctx, "p1", {});
  EXPECT_FALSE(gerr) << "reads go on: " << gerr.Text();
  auto [listed, lerr] = (*s)->List(ctx, nullptr);
  ASSERT_FALSE(lerr) << lerr.Text();
  // Exactly p1: neither attempt to create p2 left anything behind.
  EXPECT_EQ(registrytest::Names<ext::ThirdPartyResourceDataList>(listed), std::vector<std::string>{"p1"});
  auto [w, werr] = (*s)->Watch(ctx, nullptr);
  EXPECT_FALSE(werr) << werr.Text();
  // The check above does not end the test when it fails, so the watch may be null here.
  if (w) w->Stop();
  // The store's own delete is what the server uses on frozen data.
  EXPECT_FALSE((*s)->StoreDelete(ctx, "p1").err);
  // The answer is 404, not 503: the delete went through despite the freeze, and the read still
  // reached the store.
  EXPECT_EQ(registrytest::Code((*s)->Get(ctx, "p1", {}).second), 404);
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
