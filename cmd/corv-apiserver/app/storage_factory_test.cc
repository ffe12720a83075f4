// The core storage factory as the option record builds it: per-resource
// store servers from the overrides (malformed ones skipped), deployments of
// both groups in one key space and encoding, cron jobs always in
// batch/v2alpha1, and the refusals that end the build.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "cmd/corv-apiserver/app/install.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "cmd/corv-apiserver/app/server.h"
#include "machinery/runtime/object.h"
#include "pkg/apis/batch/types.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

namespace schema = ::unicorv::machinery::runtime::schema;

// Every resource without a usable override is expected on the store server set here, the one at
// port 1. The JSON media type makes the encoded objects plain text, so the tests can search them
// for an apiVersion. The groups are installed on each call, so repeated installation in one
// process must work.
options::ServerRunOptions JSONOptions() {
  InstallAllGroups();
  auto o = options::NewServerRunOptions();
  o.Hoard.StorageConfig.ServerList = {"https://127.0.0.1:1"};
  o.Hoard.DefaultStorageMediaType = "application/json";
  return o;
}

// Encodes obj with the codec the factory chooses for gr, so the result shows the group and version
// the object is stored in, whatever group the C++ type comes from.
template <typename T>
std::string Stored(const server::server::storage::DefaultStorageFactory& f, const schema::GroupResource& gr, T obj) {
  auto c = f.NewConfig(gr);
  EXPECT_TRUE(c.ok()) << c.status().ToString();
  // EXPECT_TRUE does not end the function, so this return keeps c-> from being reached on an
  // error. The empty string then fails the caller's search as well.
  if (!c.ok()) return "";
  std::string out;
  EXPECT_TRUE(c->Codec->Encode(*machinery::runtime::MakeObject(std::move(obj)), &out).ok());
  return out;
}

TEST(BuildStorageFactory, ServerOverridesMalformedOnesSkipped) {
  auto o = JSONOptions();
  o.Hoard.HoardServersOverrides = {
      "/pods#https://127.0.0.1:2;https://127.0.0.1:3",  // the core group: empty before "/"
      "services#https://127.0.0.1:4",                  // no group part: skipped
      "/events",                                       // no "#": skipped
      "/nodes#https://127.0.0.1:5#x",                  // two "#": skipped
      "extensions/ingresses#https://127.0.0.1:6",
      "extensions/ingresses#https://127.0.0.1:7",  // a later entry replaces an earlier one
  };
  auto f = BuildStorageFactory(o);
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  // The three skipped entries leave services, events and nodes on the default server, port 1. Pods
  // get both servers of their one entry, split at the semicolon, while ingresses get port 7 alone:
  // a repeated entry replaces the list and does not add to it.
  struct Case {
    schema::GroupResource gr;
    std::vector<std::string> servers;
  } cases[] = {
      {{"", "pods"}, {"https://127.0.0.1:2", "https://127.0.0.1:3"}},
      {{"", "services"}, {"https://127.0.0.1:1"}},
      {{"", "events"}, {"https://127.0.0.1:1"}},
      {{"", "nodes"}, {"https://127.0.0.1:1"}},
      {{"extensions", "ingresses"}, {"https://127.0.0.1:7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gr.Resource);
    auto config = (*f)->NewConfig(c.gr);
    ASSERT_TRUE(config.ok()) << config.status().ToString();
    EXPECT_EQ(config->ServerList, c.servers);
  }
}

TEST(BuildStorageFactory, SharedDeploymentsAndCronJobsInTheirFixedVersion) {
  auto o = JSONOptions();
  // Even when the batch group's storage version is named.
  o.StorageSerialization.StorageVersions = "batch/v1";
  auto f = BuildStorageFactory(o);
  ASSERT_TRUE(f.ok()) << f.status().ToString();
  // One prefix for both groups means a deployment written through either is found under the same
  // key.
  EXPECT_EQ((*f)->ResourcePrefix({"apps", "deployments"}), (*f)->ResourcePrefix({"extensions", "deployments"}));
  pkg::apis::extensions::Deployment d;
  d.ObjectMeta.Name = "d";
  // Asked for under apps, the deployment is still encoded as extensions/v1beta1; a different
  // version per group would give one key two encodings.
  EXPECT_NE(Stored(**f, {"apps", "deployments"}, d).find(R"("apiVersion":"extensions/v1beta1")"), std::string::npos);
  pkg::apis::batch::CronJob cj;
  cj.ObjectMeta.Name = "cj";
  EXPECT_NE(Stored(**f, {"batch", "cronjobs"}, cj).find(R"("apiVersion":"batch/v2alpha1")"), std::string::npos);
}

TEST(BuildStorageFactory, RefusalsEndTheBuild) {
  // Nothing is written to the directory, so missing.yaml cannot be read. The third case's lambda
  // holds dir by reference, so dir must be declared before the loop and outlive it.
  base::testing::TempDir dir("storage-factory");
  struct Case {
    const char* name;
    std::function<void(options::ServerRunOptions&)> change;
    std::string message;
  } cases[] = {
      {"version list", [](auto& o) { o.StorageSerialization.StorageVersions = "a/b/c"; },
       "error generating storage version map"},
      {"runtime configuration", [](auto& o) { o.APIEnablement.RuntimeConfig = {{"nosuch.example/v1", "true"}}; },
       "error in initializing storage factory"},
      {"encryption file", [&](auto& o) { o.Hoard.EncryptionProviderConfigFilepath = dir / "missing.yaml"; },
       "missing.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one case's bad setting from causing the next one's refusal.
    auto o = JSONOptions();
    c.change(o);
    auto f = BuildStorageFactory(o);
    // A build that succeeds ends the whole test here, before its status is read for a message.
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.status().message().find(c.message), std::string::npos) << f.status().message();
  }
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
