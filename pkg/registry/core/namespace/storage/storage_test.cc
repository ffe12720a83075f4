// Namespaces over the real store: created with the "corvane" finalizer,
// deleted in two phases, and every step tied to the UID first read.
#include "pkg/registry/core/namespace/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/namespace/strategy.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::namespace_::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace runtime = ::unicorv::machinery::runtime;
using registrytest::Code;

class NamespaceStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto s = NewREST(hoard_.options(true));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    s_ = *s;
  }
  api::Namespace Create(const std::string& name, std::vector<std::string> finalizers = {},
                        std::string phase = "") {
    api::Namespace ns;
    ns.ObjectMeta.Name = name;
    ns.Spec.Finalizers = std::move(finalizers);
    ns.Status.Phase = std::move(phase);
    auto [out, err] = s_.Namespace->Create(ctx_, runtime::MakeObject(ns), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<api::Namespace>() : api::Namespace{};
  }
  std::optional<api::Namespace> Get(const std::string& name) {
    auto [out, err] = s_.Namespace->Get(ctx_, name, {});
    if (err) return std::nullopt;
    return *out->As<api::Namespace>();
  }

  registrytest::Hoard hoard_;
  NamespaceStorage s_;
  rest::Context ctx_ = registrytest::NamespaceContext("");
};

TEST_F(NamespaceStorageTest, CreateSetsPhaseAndFinalizerOnce) {
  EXPECT_EQ(Create("a", {}, "Terminating").Status.Phase, "Active");
  EXPECT_EQ(Create("b").Spec.Finalizers, std::vector<std::string>{"corvane"});
  EXPECT_EQ(Create("c", {"corvane"}).Spec.Finalizers, std::vector<std::string>{"corvane"});
  EXPECT_EQ(Create("d", {"example.com/x"}).Spec.Finalizers, (std::vector<std::string>{"example.com/x", "corvane"}));

  // The main path keeps finalizers and phase.
  api::Namespace b = *Get("b");
  b.Spec.Finalizers.clear();
  b.Status.Phase = "Terminating";
  b.ObjectMeta.Labels = {{"team", "x"}};
  auto up = s_.Namespace->Update(ctx_, "b", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(b), &api::Scheme()));
  ASSERT_FALSE(up.err) << up.err.Text();
  const auto& stored = *up.object->As<api::Namespace>();
  EXPECT_EQ(stored.Spec.Finalizers, std::vector<std::string>{"corvane"});
  EXPECT_EQ(stored.Status.Phase, "Active");
  EXPECT_EQ(stored.ObjectMeta.Labels.at("team"), "x");

}

// The update check judges the new object as sent, before the old finalizers
// and status are put back into it.
TEST(NamespaceStrategy, UpdateJudgesTheNewObjectFirst) {
  api::Namespace old;
  old.ObjectMeta.Name = "team";
  old.ObjectMeta.ResourceVersion = "1";
  old.Spec.Finalizers = {"corvane"};
  api::Namespace now = old;
  now.Spec.Finalizers = {"corvane", "foo"};
  runtime::ObjectPtr now_obj = runtime::MakeObject(now), old_obj = runtime::MakeObject(old);
  auto errs = Strategy()->ValidateUpdate(registrytest::NamespaceContext(""), *now_obj, *old_obj);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "spec.finalizers");
  EXPECT_EQ(now_obj->As<api::Namespace>()->Spec.Finalizers, old.Spec.Finalizers);
}

TEST_F(NamespaceStorageTest, TwoPhaseDeletion) {
  api::Namespace ns = Create("team");
  ns.ObjectMeta.Finalizers = {"orphan", "example.com/keep"};
  auto meta_up = s_.Namespace->Update(ctx_, "team",
                                      *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(ns), &api::Scheme()));
  ASSERT_FALSE(meta_up.err) << meta_up.err.Text();

  // A UID precondition naming another namespace changes nothing.
  metav1::DeleteOptions other;
  other.Preconditions = metav1::Preconditions{.UID = std::string("someone-else")};
  auto refused = s_.Namespace->Delete(ctx_, "team", &other);
  EXPECT_EQ(Code(refused.err), 409);
  EXPECT_NE(refused.err.Text().find("UID in precondition: someone-else"), std::string::npos) << refused.err.Text();
  EXPECT_FALSE(Get("team")->ObjectMeta.DeletionTimestamp.has_value());

  metav1::DeleteOptions no_orphans;
  no_orphans.OrphanDependents = false;
  auto first = s_.Namespace->Delete(ctx_, "team", &no_orphans);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_FALSE(first.deleted_immediately);
  api::Namespace marked = *first.object->As<api::Namespace>();
  EXPECT_EQ(marked.Status.Phase, "Terminating");
  EXPECT_TRUE(marked.ObjectMeta.DeletionTimestamp.has_value());
  EXPECT_EQ(marked.ObjectMeta.Finalizers, std::vector<std::string>{"example.com/keep"});

  auto second = s_.Namespace->Delete(ctx_, "team", nullptr);
  EXPECT_EQ(Code(second.err), 409);
  EXPECT_NE(second.err.Text().find("The system is ensuring all content is removed from this namespace.  Upon"),
            std::string::npos);

  // Status may not go back to Active while terminating.
  api::Namespace back = *Get("team");
  back.Status.Phase = "Active";
  auto st = s_.Status->Update(ctx_, "team", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(back), &api::Scheme()));
  EXPECT_EQ(Code(st.err), 422) << st.err.Text();

  // The controller empties the finalizers through "finalize", then a delete
  // goes to the store (held there by the metadata finalizer that is left).
  api::Namespace fin = *Get("team");
  fin.Spec.Finalizers.clear();
  fin.Status.Phase = "Active";  // ignored on this path
  auto f = s_.Finalize->Update(ctx_, "team", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(fin), &api::Scheme()));
  ASSERT_FALSE(f.err) << f.err.Text();
  EXPECT_EQ(f.object->As<api::Namespace>()->Status.Phase, "Terminating");
  auto third = s_.Namespace->Delete(ctx_, "team", nullptr);
  ASSERT_FALSE(third.err) << third.err.Text();
  api::Namespace last = *Get("team");
  last.ObjectMeta.Finalizers.clear();
  auto gone = s_.Namespace->Update(ctx_, "team", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(last), &api::Scheme()));
  ASSERT_FALSE(gone.err) << gone.err.Text();
  EXPECT_FALSE(Get("team").has_value());
}

// A namespace being deleted still exports as a fresh one; the status path
// refuses a phase that does not fit the deletion timestamp; once the content
// is gone a delete removes the namespace at once and answers with it.
TEST_F(NamespaceStorageTest, ExportStatusRulesAndPurge) {
  Create("shop");
  api::Namespace early = *Get("shop");
  early.Status.Phase = "Terminating";
  auto st = s_.Status->Update(ctx_, "shop", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(early), &api::Scheme()));
  EXPECT_EQ(Code(st.err), 422) << st.err.Text();

  auto first = s_.Namespace->Delete(ctx_, "shop", nullptr);
  ASSERT_FALSE(first.err) << first.err.Text();
  auto [exported, eerr] = s_.Namespace->Export(ctx_, "shop", metav1::ExportOptions{.Export = true});
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(exported->As<api::Namespace>()->Status.Phase, "Active");
  EXPECT_EQ(exported->As<api::Namespace>()->Spec.Finalizers, std::vector<std::string>{"corvane"});

  api::Namespace fin = *Get("shop");
  fin.Spec.Finalizers.clear();
  auto f = s_.Finalize->Update(ctx_, "shop", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(fin), &api::Scheme()));
  ASSERT_FALSE(f.err) << f.err.Text();
  auto purge = s_.Namespace->Delete(ctx_, "shop", nullptr);
  ASSERT_FALSE(purge.err) << purge.err.Text();
  EXPECT_TRUE(purge.deleted_immediately);
  ASSERT_NE(purge.object->As<api::Namespace>(), nullptr);
  EXPECT_EQ(purge.object->As<api::Namespace>()->ObjectMeta.Name, "shop");
  EXPECT_FALSE(Get("shop").has_value());
}

// Only orphanDependents=false drops the "orphan" finalizer on the first
// delete; left out or true, the finalizers a collector relies on stay.
TEST_F(NamespaceStorageTest, FirstDeleteKeepsOrphanUnlessTurnedOff) {
  struct Case {
    const char* name;
    std::optional<bool> orphan;
    bool no_options;
  };
  for (const Case& c : {Case{"none", std::nullopt, true}, Case{"unset", std::nullopt, false},
                        Case{"orphan", true, false}}) {
    SCOPED_TRACE(c.name);
    api::Namespace ns = Create(c.name);
    ns.ObjectMeta.Finalizers = {"orphan", "example.com/keep"};
    auto up = s_.Namespace->Update(ctx_, c.name,
                                   *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(ns), &api::Scheme()));
    ASSERT_FALSE(up.err) << up.err.Text();
    metav1::DeleteOptions options;
    options.OrphanDependents = c.orphan;
    auto first = s_.Namespace->Delete(ctx_, c.name, c.no_options ? nullptr : &options);
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.object->As<api::Namespace>()->ObjectMeta.Finalizers,
              (std::vector<std::string>{"orphan", "example.com/keep"}));
    EXPECT_EQ(Get(c.name)->Status.Phase, "Terminating");
  }
}

TEST(NamespaceFields, SelectableFields) {
  api::Namespace ns;
  ns.ObjectMeta.Name = "team";
  ns.Status.Phase = "Terminating";
  EXPECT_EQ(NamespaceToSelectableFields(ns),
            (machinery::fields::Set{{"metadata.name", "team"}, {"name", "team"}, {"status.phase", "Terminating"}}));
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::namespace_::storage
