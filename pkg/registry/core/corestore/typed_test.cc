// The typed registries of secrets, service accounts, endpoints, replication
// controllers and services over their real stores: each operation answers
// the kind, and store errors (not found, already exists) come back as the
// store gave them, with no object.
#include "pkg/registry/core/corestore/typed.h"

#include <gtest/gtest.h>

#include <functional>

#include "machinery/api/errors/errors.h"
#include "machinery/fields/fields.h"
#include "pkg/registry/core/endpoint/registry.h"
#include "pkg/registry/core/endpoint/storage/storage.h"
#include "pkg/registry/core/replicationcontroller/registry.h"
#include "pkg/registry/core/replicationcontroller/storage/storage.h"
#include "pkg/registry/core/secret/registry.h"
#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/core/service/registry.h"
#include "pkg/registry/core/service/storage/storage.h"
#include "pkg/registry/core/serviceaccount/registry.h"
#include "pkg/registry/core/serviceaccount/storage/storage.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::corestore {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
using Context = registrytest::Context;

struct Listed {
  std::vector<std::string> names;
  std::string resource_version;
  rest::Error err;
};

// One wrapper seen through the same few questions. `put` creates (for
// endpoints: an update, which creates); `relabel` reads, sets the label
// "colour" and updates. Both answer the stored colour when the wrapper
// returns the object, "" when it returns only an error.
struct Wrapper {
  const char* name;
  std::function<std::pair<std::string, rest::Error>(const Context&, const std::string&)> put;
  std::function<std::pair<std::string, rest::Error>(const Context&, const std::string&, const std::string&)> relabel;
  std::function<std::pair<std::string, rest::Error>(const Context&, const std::string&)> get;  // the colour
  std::function<struct Listed(const Context&, const metainternalversion::ListOptions*)> list;
  std::function<std::pair<rest::WatchPtr, rest::Error>(const Context&, const metainternalversion::ListOptions*)>
      watch;
  std::function<rest::Error(const Context&, const std::string&)> del;
  bool put_answers_object, update_answers_object, put_twice_conflicts;
  bool lists_by_field = true;
  // Replication controllers orphan their pods by default: the delete only
  // marks the controller for the garbage collector.
  bool delete_removes = true;
};

template <class T>
std::string Colour(const Typed<T>& t) {
  if (!t.object) return "";
  auto it = t.object->ObjectMeta.Labels.find("colour");
  return it == t.object->ObjectMeta.Labels.end() ? "(none)" : it->second;
}

template <class L>
Listed Names(Typed<L> t) {
  Listed out{{}, "", t.err};
  if (t.object) {
    for (const auto& i : t.object->Items) out.names.push_back(i.ObjectMeta.Name);
    out.resource_version = t.object->ListMeta.ResourceVersion;
  }
  return out;
}

// The shared shape of get, relabel and list for a registry `R` of kind `T`.
template <class T, class R, class Get, class Update>
auto Relabel(std::shared_ptr<const R> r, Get get, Update update) {
  return [r, get, update](const Context& ctx, const std::string& name, const std::string& colour) {
    auto got = ((*r).*get)(ctx, name, {});
    if (got.err) return std::pair<std::string, rest::Error>{"", got.err};
    T obj = *got.object;
    obj.ObjectMeta.Labels["colour"] = colour;
    auto res = ((*r).*update)(ctx, obj);
    if constexpr (std::is_same_v<decltype(res), rest::Error>) {
      return std::pair<std::string, rest::Error>{"", res};
    } else {
      return std::pair<std::string, rest::Error>{Colour(res), res.err};
    }
  };
}

machinery::apis::meta::v1::ObjectMeta Meta(const std::string& name) {
  machinery::apis::meta::v1::ObjectMeta m;
  m.Name = name;
  m.Namespace = "ns";
  m.Labels["colour"] = "blue";
  return m;
}

api::ReplicationController Controller(const std::string& name) {
  api::ReplicationController rc;
  rc.ObjectMeta = Meta(name);
  rc.Spec.Replicas = 1;
  rc.Spec.Selector = {{"app", name}};
  api::PodTemplateSpec t;
  t.ObjectMeta.Labels = {{"app", name}};
  t.Spec = registrytest::ValidPod("ns", "").Spec;
  rc.Spec.Template = t;
  return rc;
}

api::Service Headless(const std::string& name) {
  api::Service s;
  s.ObjectMeta = Meta(name);
  s.Spec.ClusterIP = api::kClusterIPNone;
  s.Spec.Type = api::kServiceTypeClusterIP;
  s.Spec.SessionAffinity = "None";
  s.Spec.Selector = std::map<std::string, std::string>{{"app", name}};
  api::ServicePort p;
  p.Name = "http";
  p.Protocol = api::kProtocolTCP;
  p.Port = 80;
  p.TargetPort = machinery::util::intstr::IntOrString::FromInt(8080);
  s.Spec.Ports = {p};
  return s;
}

class TypedRegistries : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString(); }

  std::vector<Wrapper> Wrappers() {
    std::vector<Wrapper> out;
    auto opts = hoard_.options();
    {
      auto st = secret::storage::NewREST(opts);
      EXPECT_TRUE(st.ok());
      auto r = secret::NewRegistry(*st);
      out.push_back({
          "secrets",
          [r](const Context& ctx, const std::string& n) {
            api::Secret s;
            s.ObjectMeta = Meta(n);
            s.Type = "Opaque";
            auto res = r->CreateSecret(ctx, s);
            return std::pair{Colour(res), res.err};
          },
          Relabel<api::Secret>(r, &secret::Registry::GetSecret, &secret::Registry::UpdateSecret),
          [r](const Context& ctx, const std::string& n) {
            auto g = r->GetSecret(ctx, n, {});
            return std::pair{Colour(g), g.err};
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return Names(r->ListSecrets(ctx, o)); },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return r->WatchSecrets(ctx, o); },
          [r](const Context& ctx, const std::string& n) { return r->DeleteSecret(ctx, n); },
          true, true, true,
      });
    }
    {
      auto st = serviceaccount::storage::NewREST(opts);
      EXPECT_TRUE(st.ok());
      auto r = serviceaccount::NewRegistry(*st);
      out.push_back({
          "service accounts",
          [r](const Context& ctx, const std::string& n) {
            api::ServiceAccount sa;
            sa.ObjectMeta = Meta(n);
            return std::pair<std::string, rest::Error>{"", r->CreateServiceAccount(ctx, sa)};
          },
          Relabel<api::ServiceAccount>(r, &serviceaccount::Registry::GetServiceAccount,
                                       &serviceaccount::Registry::UpdateServiceAccount),
          [r](const Context& ctx, const std::string& n) {
            auto g = r->GetServiceAccount(ctx, n, {});
            return std::pair{Colour(g), g.err};
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) {
            return Names(r->ListServiceAccounts(ctx, o));
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return r->WatchServiceAccounts(ctx, o); },
          [r](const Context& ctx, const std::string& n) { return r->DeleteServiceAccount(ctx, n); },
          false, false, true,
      });
    }
    {
      auto st = endpoint::storage::NewREST(opts);
      EXPECT_TRUE(st.ok());
      auto r = endpoint::NewRegistry(*st);
      out.push_back({
          "endpoints",
          [r](const Context& ctx, const std::string& n) {
            api::Endpoints e;
            e.ObjectMeta = Meta(n);
            return std::pair<std::string, rest::Error>{"", r->UpdateEndpoints(ctx, e)};
          },
          Relabel<api::Endpoints>(r, &endpoint::Registry::GetEndpoints, &endpoint::Registry::UpdateEndpoints),
          [r](const Context& ctx, const std::string& n) {
            auto g = r->GetEndpoints(ctx, n, {});
            return std::pair{Colour(g), g.err};
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return Names(r->ListEndpoints(ctx, o)); },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return r->WatchEndpoints(ctx, o); },
          [r](const Context& ctx, const std::string& n) { return r->DeleteEndpoints(ctx, n); },
          false, false, false,
      });
    }
    {
      auto st = replicationcontroller::storage::NewStorage(opts);
      EXPECT_TRUE(st.ok());
      auto r = replicationcontroller::NewRegistry(st->Controller);
      out.push_back({
          "replication controllers",
          [r](const Context& ctx, const std::string& n) {
            auto res = r->CreateController(ctx, Controller(n));
            return std::pair{Colour(res), res.err};
          },
          Relabel<api::ReplicationController>(r, &replicationcontroller::Registry::GetController,
                                              &replicationcontroller::Registry::UpdateController),
          [r](const Context& ctx, const std::string& n) {
            auto g = r->GetController(ctx, n, {});
            return std::pair{Colour(g), g.err};
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) {
            return Names(r->ListControllers(ctx, o));
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return r->WatchControllers(ctx, o); },
          [r](const Context& ctx, const std::string& n) { return r->DeleteController(ctx, n); },
          true, true, true, false, false,
      });
    }
    {
      auto st = service::storage::NewREST(opts);
      EXPECT_TRUE(st.ok());
      auto r = service::NewRegistry(st->Service, st->Service);
      out.push_back({
          "services",
          [r](const Context& ctx, const std::string& n) {
            auto res = r->CreateService(ctx, Headless(n));
            return std::pair{Colour(res), res.err};
          },
          Relabel<api::Service>(r, &service::Registry::GetService, &service::Registry::UpdateService),
          [r](const Context& ctx, const std::string& n) {
            auto g = r->GetService(ctx, n, {});
            return std::pair{Colour(g), g.err};
          },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return Names(r->ListServices(ctx, o)); },
          [r](const Context& ctx, const metainternalversion::ListOptions* o) { return r->WatchServices(ctx, o); },
          [r](const Context& ctx, const std::string& n) { return r->DeleteService(ctx, n); },
          true, true, true,
      });
    }
    return out;
  }

  registrytest::Hoard hoard_;
};

TEST_F(TypedRegistries, ForwardToTheStoreAndPassItsErrorsThrough) {
  auto ctx = registrytest::NamespaceContext("ns");
  for (const Wrapper& w : Wrappers()) {
    SCOPED_TRACE(w.name);
    auto [put_colour, put_err] = w.put(ctx, "a");
    ASSERT_FALSE(put_err) << put_err.Text();
    EXPECT_EQ(put_colour, w.put_answers_object ? "blue" : "");
    ASSERT_FALSE(w.put(ctx, "b").second);
    if (w.put_twice_conflicts) {
      auto [c, again] = w.put(ctx, "a");
      EXPECT_TRUE(apierrors::IsAlreadyExists(again)) << again.Text();
      EXPECT_EQ(c, "");
    }

    Listed listed = w.list(ctx, nullptr);
    ASSERT_FALSE(listed.err) << listed.err.Text();
    EXPECT_EQ(listed.names, (std::vector<std::string>{"a", "b"}));
    metainternalversion::ListOptions by_name;
    by_name.FieldSelector = machinery::fields::ParseSelectorOrDie("metadata.name=b");
    Listed selected = w.list(ctx, &by_name);
    if (w.lists_by_field) {
      ASSERT_FALSE(selected.err) << selected.err.Text();
      EXPECT_EQ(selected.names, std::vector<std::string>{"b"});
    } else {
      EXPECT_EQ(selected.err.Text(), "field selector not supported yet");
      EXPECT_TRUE(selected.names.empty());
    }

    // A watch from the list's version sees the update and the delete.
    metainternalversion::ListOptions from;
    from.ResourceVersion = listed.resource_version;
    auto [watch, werr] = w.watch(ctx, &from);
    ASSERT_FALSE(werr) << werr.Text();
    ASSERT_TRUE(watch);

    auto [updated, uerr] = w.relabel(ctx, "a", "red");
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(updated, w.update_answers_object ? "red" : "");
    auto [got, gerr] = w.get(ctx, "a");
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_EQ(got, "red");

    ASSERT_FALSE(w.del(ctx, "a"));
    if (w.delete_removes) {
      auto [gone, nf] = w.get(ctx, "a");
      EXPECT_TRUE(apierrors::IsNotFound(nf)) << nf.Text();
      EXPECT_EQ(gone, "");
    }
    auto [none, missing] = w.get(ctx, "missing");
    EXPECT_TRUE(apierrors::IsNotFound(missing)) << missing.Text();
    EXPECT_EQ(none, "");
    EXPECT_TRUE(apierrors::IsNotFound(w.del(ctx, "missing")));
    auto [unchanged, umissing] = w.relabel(ctx, "missing", "red");
    EXPECT_TRUE(apierrors::IsNotFound(umissing)) << umissing.Text();
    EXPECT_EQ(unchanged, "");

    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto e = watch->ResultChan().Take();
      ASSERT_TRUE(e);
      seen.push_back(e->type);
    }
    watch->Stop();
    EXPECT_EQ(seen, (std::vector<std::string>{"MODIFIED", w.delete_removes ? "DELETED" : "MODIFIED"}));
    ASSERT_FALSE(w.del(ctx, "b"));
  }
}

// Service export goes to the store's export: the cluster IP stays on an
// exact export; a missing service is the store's not-found.
TEST_F(TypedRegistries, ServiceExport) {
  auto ctx = registrytest::NamespaceContext("ns");
  auto st = service::storage::NewREST(hoard_.options());
  ASSERT_TRUE(st.ok());
  auto r = service::NewRegistry(st->Service, st->Service);
  ASSERT_FALSE(r->CreateService(ctx, Headless("s")).err);
  auto exported = r->ExportService(ctx, "s", {.Export = true, .Exact = true});
  ASSERT_FALSE(exported.err) << exported.err.Text();
  EXPECT_EQ(exported.object->Spec.ClusterIP, api::kClusterIPNone);
  auto missing = r->ExportService(ctx, "nope", {});
  EXPECT_TRUE(apierrors::IsNotFound(missing.err));
  EXPECT_FALSE(missing.object);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::corestore
