/*
 * Runs the exists and the autoprovision plugins against one in-memory fake that plays the cache,
 * the API client and the namespace client at once. Tests fill the cached and stored name sets to
 * differ, which imitates a cache that lags behind the store. Setting err makes reads of both sets
 * fail, so that the handling of broken reads can be told from that of missing names.
 */
#include "plugin/pkg/admission/namespace/exists/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "machinery/api/errors/errors.h"
#include "plugin/pkg/admission/namespace/autoprovision/admission.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::namespace_::exists {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
using sadmission::AttributesRecord;
using sadmission::Error;
using sadmission::Operation;

// Built the same way as the plugin's own 404, so that IsNotFound recognizes it.
Error NotFound(const std::string& name) { return apierrors::ToError(apierrors::NewNotFound({"", "namespaces"}, name)); }

// One set of names serves as the cache, another as the store.
struct Namespaces : initializer::NamespaceLister, initializer::ExternalClientSet, listers::NamespaceClient {
  initializer::NamespaceResult Find(const std::set<std::string>& in, const std::string& name) const {
    // Comes before the name check: a name that is present fails too once err is set. Create does
    // not look at err.
    if (err) return {nullptr, err};
    if (!in.contains(name)) return {nullptr, NotFound(name)};
    auto ns = std::make_shared<api::Namespace>();
    ns->ObjectMeta.Name = name;
    return {ns, {}};
  }
  initializer::NamespaceResult Get(const std::string& name) const override { return Find(cached, name); }
  initializer::NamespaceResult GetNamespace(const sadmission::request::Context&, const std::string& name) override {
    return Find(stored, name);
  }
  listers::Got<api::Namespace> Get(const sadmission::request::Context&, const std::string& name) override {
    auto r = Find(stored, name);
    // This interface returns the namespace by value, so a miss, where the pointer is null, yields
    // an empty namespace next to the error.
    return {r.ns ? *r.ns : api::Namespace(), r.err};
  }
  Error Create(const sadmission::request::Context&, const api::Namespace& ns) override {
    // Looks at the store and not at the cache; a name in the store alone is thus a cache miss that
    // ends in AlreadyExists.
    if (stored.contains(ns.ObjectMeta.Name)) {
      return apierrors::ToError(apierrors::NewAlreadyExists({"", "namespaces"}, ns.ObjectMeta.Name));
    }
    // Logs successful creates only, which lets a test tell a new namespace from a lost race.
    created.push_back(ns.ObjectMeta.Name);
    stored.insert(ns.ObjectMeta.Name);
    return {};
  }
  std::set<std::string> cached, stored;
  std::vector<std::string> created;
  Error err;
};

// Neither objects nor a user are filled in: namespace, kind and operation are what these cases
// vary.
AttributesRecord Write(const std::string& ns, Operation op, const char* kind = "Pod", const char* resource = "pods") {
  return AttributesRecord({"", "v1", kind}, ns, "x", {"", "v1", resource}, "", op, nullptr, nullptr, nullptr);
}

TEST(NamespaceExists, Table) {
  auto namespaces = std::make_shared<Namespaces>();
  namespaces->cached = {"team"};
  // "team" is found in the cache, "new" only by the live read, and "gone" by neither.
  namespaces->stored = {"team", "new"};
  Exists plugin;
  plugin.SetNamespaceLister(namespaces, nullptr);
  plugin.SetExternalCorvClientSet(namespaces);
  ASSERT_FALSE(plugin.Validate());
  struct Case {
    AttributesRecord attrs;
    std::string error;
  };
  std::vector<Case> cases = {
      {Write("team", Operation::kCreate), ""},
      {Write("new", Operation::kUpdate), ""},  // not in the cache yet
      {Write("gone", Operation::kDelete), R"(namespaces "gone" not found)"},
      {Write("", Operation::kCreate, "Node", "nodes"), ""},
      {Write("gone", Operation::kCreate, "Namespace", "namespaces"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs.GetNamespace());
    Error err = plugin.Admit(sadmission::request::Context(), c.attrs);
    EXPECT_EQ(err.Text(), c.error);
    if (err) {
      EXPECT_TRUE(apierrors::IsNotFound(err));
    }
  }
  // The lister now fails with something other than not found, so even the cached "team" gives an
  // internal error, and the live read is not tried.
  namespaces->err = Error(base::Unavailable("down"));
  EXPECT_TRUE(apierrors::IsInternalError(plugin.Admit(sadmission::request::Context(), Write("team", Operation::kCreate))));
  // With nothing set, the lister is the first to be reported.
  EXPECT_EQ(Exists().Validate().Text(), "missing namespaceLister");
}

TEST(NamespaceAutoProvision, CreatesMissingNamespaces) {
  auto namespaces = std::make_shared<Namespaces>();
  namespaces->cached = {"team"};
  namespaces->stored = {"team", "racing"};
  autoprovision::Provision plugin;
  plugin.SetNamespaceLister(namespaces, nullptr);
  plugin.SetNamespaceClient(namespaces);
  ASSERT_FALSE(plugin.Validate());
  auto admit = [&](const AttributesRecord& a) { return plugin.Admit(sadmission::request::Context(), a); };
  EXPECT_FALSE(admit(Write("team", Operation::kCreate)));
  EXPECT_FALSE(admit(Write("fresh", Operation::kCreate)));
  EXPECT_FALSE(admit(Write("racing", Operation::kCreate)));  // made meanwhile: AlreadyExists is fine
  EXPECT_FALSE(admit(Write("other", Operation::kCreate, "Namespace", "namespaces")));
  // "team" was in the cache, "racing" was already stored, and "other" was itself a Namespace
  // object, so "fresh" is the one create that went through.
  EXPECT_EQ(namespaces->created, std::vector<std::string>{"fresh"});
  EXPECT_FALSE(plugin.Handles(Operation::kUpdate));
  // A failing cache read must surface as an internal error and not be taken for a missing
  // namespace.
  namespaces->err = Error(base::Unavailable("down"));
  EXPECT_TRUE(apierrors::IsInternalError(admit(Write("team", Operation::kCreate))));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::namespace_::exists
