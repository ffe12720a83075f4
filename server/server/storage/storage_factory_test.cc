/*
 * Checks the storage configuration from the set of enabled resources up to objects in a running
 * store, on the registered API groups. AllEnabled and NewFactory supply the usual starting state,
 * everything enabled and one batch encoding override, which the tests then change. Most checks
 * compare settings, codecs and error texts without a server; the last test writes through a
 * created backend and reads the raw bytes back with a separate client.
 */
#include "server/server/storage/storage_factory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"

#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/extensions/install/install.h"
#include "server/storage/storagebackend/factory.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::server::storage {
namespace {

namespace api = ::unicorv::pkg::api;

// The installs run once per process, in the initializer of the static on the first call, so tests
// can call this in any order.
const registered::APIRegistrationManager& Registry() {
  static const bool installed = [] {
    api::install::InstallDefault();
    pkg::apis::extensions::install::InstallDefault();
    pkg::apis::apps::install::InstallDefault();
    pkg::apis::batch::install::InstallDefault();
    return true;
  }();
  (void)installed;
  return api::Registry();
}

schema::GroupVersion GV(std::string g, std::string v) { return schema::GroupVersion(std::move(g), std::move(v)); }

// Every registered version enabled, as the server starts.
std::shared_ptr<ResourceConfig> AllEnabled() {
  auto c = std::make_shared<ResourceConfig>();
  c->EnableVersions(Registry().RegisteredGroupVersions());
  return c;
}

// Walks one version through its states: never mentioned, wholly enabled, with one resource
// disabled, reduced to a list, and disabled. Each step builds on the one before, so their order
// matters.
TEST(ResourceConfigTest, EnableAndDisable) {
  ResourceConfig c;
  schema::GroupVersion ext = GV("extensions", "v1beta1");
  EXPECT_FALSE(c.ResourceEnabled({"extensions", "v1beta1", "deployments"}));
  c.EnableVersions({ext});
  EXPECT_TRUE(c.AllResourcesForVersionEnabled(ext));
  EXPECT_TRUE(c.ResourceEnabled({"extensions", "v1beta1", "deployments"}));
  // A disabled resource is an exception within an enabled version: "all" turns false while "any"
  // stays true.
  c.DisableResources({{"extensions", "v1beta1", "deployments"}});
  EXPECT_FALSE(c.ResourceEnabled({"extensions", "v1beta1", "deployments"}));
  EXPECT_FALSE(c.AllResourcesForVersionEnabled(ext));
  EXPECT_TRUE(c.AnyResourcesForVersionEnabled(ext));
  c.EnableResources({{"extensions", "v1beta1", "deployments"}});
  EXPECT_TRUE(c.ResourceEnabled({"extensions", "v1beta1", "deployments"}));
  // Listed resources only, now that the list is not empty.
  EXPECT_FALSE(c.ResourceEnabled({"extensions", "v1beta1", "ingresses"}));
  EXPECT_TRUE(c.AnyVersionOfResourceEnabled({"extensions", "deployments"}));
  // Disabling the version outweighs the resource still listed as enabled.
  c.DisableVersions({ext});
  EXPECT_FALSE(c.AnyVersionOfResourceEnabled({"extensions", "deployments"}));
  EXPECT_FALSE(c.AnyResourcesForGroupEnabled("extensions"));
}

TEST(RuntimeConfigTest, MergeRules) {
  const auto& reg = Registry();
  {
    auto c = AllEnabled();
    // "api/all" turns everything off, then the version key turns one version back on.
    ASSERT_TRUE(MergeAPIResourceConfigs(c.get(), {{"api/all", "false"}, {"extensions/v1beta1", "true"}}, reg).ok());
    EXPECT_TRUE(c->AnyResourcesForVersionEnabled(GV("extensions", "v1beta1")));
    EXPECT_FALSE(c->AnyResourcesForVersionEnabled(GV("", "v1")));
    EXPECT_FALSE(c->AnyResourcesForVersionEnabled(GV("apps", "v1beta1")));
  }
  {
    auto c = AllEnabled();
    // The same text "False" has two effects: it is ignored under "api/all" but is a valid false
    // for a single version.
    ASSERT_TRUE(MergeAPIResourceConfigs(c.get(), {{"api/all", "False"}, {"apps/v1beta1", "False"}}, reg).ok());
    EXPECT_TRUE(c->AnyResourcesForVersionEnabled(GV("", "v1")));  // exact text only for api/all
    EXPECT_FALSE(c->AnyResourcesForVersionEnabled(GV("apps", "v1beta1")));
  }
  {
    auto c = AllEnabled();
    // The empty value enables deployments and so narrows the version to its listed resources,
    // which is why ingresses ends up disabled. "api/v1" reaches the group with the empty name, and
    // the keys of one and four parts are skipped without an error.
    ASSERT_TRUE(MergeAPIResourceConfigs(c.get(), {{"extensions/v1beta1/deployments", ""}, {"api/v1", "false"},
                                                  {"extensions", "false"}, {"a/b/c/d", "false"}},
                                        reg)
                    .ok());
    EXPECT_TRUE(c->ResourceEnabled({"extensions", "v1beta1", "deployments"}));
    EXPECT_FALSE(c->ResourceEnabled({"extensions", "v1beta1", "ingresses"}));
    EXPECT_FALSE(c->AnyResourcesForVersionEnabled(GV("", "v1")));
  }
  struct Bad {
    ConfigurationMap m;
    std::string want;
  } bad[] = {
      {{{"batch/v2alpha1", "false"}, {"batch/v2alpha1/cronjobs", "true"}},
       "batch/v2alpha1 is disabled, you cannot configure its resources individually"},
      {{{"foo/v1", "true"}}, "group version foo/v1 that has not been registered"},
      {{{"apps/v1beta1", "maybe"}}, "invalid value of apps/v1beta1: maybe, err: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& b : bad) {
    auto c = AllEnabled();
    base::Status st = MergeAPIResourceConfigs(c.get(), b.m, reg);
    EXPECT_EQ(st.message(), b.want);
  }
}

TEST(ResourceEncodingConfigTest, DefaultsAndOverrides) {
  DefaultResourceEncodingConfig e(&Registry());
  // Nothing has been set for batch yet, so both answers come from the registry: its preferred
  // version and its internal one.
  EXPECT_EQ(*e.StorageEncodingFor({"batch", "jobs"}), GV("batch", "v1"));
  EXPECT_EQ(*e.InMemoryEncodingFor({"batch", "jobs"}), GV("batch", "__internal"));
  EXPECT_FALSE(e.StorageEncodingFor({"nosuch", "things"}).ok());
  e.SetResourceEncoding({"batch", "cronjobs"}, GV("batch", "v2alpha1"), GV("batch", "__internal"));
  EXPECT_EQ(*e.StorageEncodingFor({"batch", "cronjobs"}), GV("batch", "v2alpha1"));
  // The first resource setting made those versions the group's defaults too.
  EXPECT_EQ(*e.StorageEncodingFor({"batch", "jobs"}), GV("batch", "v2alpha1"));
  // Setting the group moves jobs to v1 but leaves the cronjobs exception in place.
  e.SetVersionEncoding("batch", GV("batch", "v1"), GV("batch", "__internal"));
  EXPECT_EQ(*e.StorageEncodingFor({"batch", "jobs"}), GV("batch", "v1"));
  EXPECT_EQ(*e.StorageEncodingFor({"batch", "cronjobs"}), GV("batch", "v2alpha1"));
}

// Each factory built here carries the cronjobs override, so batch has an encoding entry of its
// own. An empty media type passes through and brings out the default. A failed build is recorded
// as a test failure and gives null.
std::unique_ptr<DefaultStorageFactory> NewFactory(std::string media_type, ConfigurationMap runtime_config = {}) {
  storagebackend::Config base;
  base.Type = "hoard3";
  base.Prefix = "/registry";
  base.ServerList = {"http://127.0.0.1:2379"};
  auto f = NewStorageFactory(base, std::move(media_type), &api::Codecs(),
                             std::make_shared<DefaultResourceEncodingConfig>(&Registry()), {},
                             {{"batch", "v2alpha1", "cronjobs"}}, AllEnabled(), runtime_config, &Registry());
  EXPECT_TRUE(f.ok()) << f.status().ToString();
  return f.ok() ? std::move(*f) : nullptr;
}

TEST(StorageFactoryTest, PrefixesOverridesAndCohabitation) {
  auto f = NewFactory("application/vnd.corvane.protobuf");
  EXPECT_EQ(f->ResourcePrefix({"", "pods"}), "pods");
  EXPECT_EQ(f->ResourcePrefix({"", "services"}), "services/specs");
  EXPECT_EQ(f->ResourcePrefix({"", "nodes"}), "minions");
  EXPECT_EQ(f->ResourcePrefix({"extensions", "replicaSets"}), "replicasets");

  f->SetHoardPrefix({"apps", "*"}, "/group-prefix");
  f->SetHoardLocation({"apps", "*"}, {"http://127.0.0.1:1"});
  // Sets only the prefix, so the server list must come through from the group's entry.
  f->SetHoardPrefix({"apps", "statefulsets"}, "/resource-prefix");
  auto c = f->NewConfig({"apps", "statefulsets"});
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->Prefix, "/resource-prefix");
  EXPECT_EQ(c->ServerList, (std::vector<std::string>{"http://127.0.0.1:1"}));  // the group's, not emptied

  // Both transformers behave alike, so the check below compares pointers: it tells whose override
  // was applied.
  auto t1 = std::make_shared<value::MutableTransformer>(value::IdentityTransformer());
  auto t2 = std::make_shared<value::MutableTransformer>(value::IdentityTransformer());
  // Both resources are enabled, so the order of this list alone makes extensions the shared
  // location.
  f->AddCohabitatingResources({{"extensions", "deployments"}, {"apps", "deployments"}});
  f->SetTransformer({"apps", "deployments"}, t1);
  f->SetTransformer({"extensions", "deployments"}, t2);
  EXPECT_EQ(f->ResourcePrefix({"apps", "deployments"}), "deployments");
  auto apps = f->NewConfig({"apps", "deployments"});
  ASSERT_TRUE(apps.ok()) << apps.status().ToString();
  EXPECT_EQ(apps->Transformer, t2);  // the extensions location's
  // The "/group-prefix" set on apps above has no effect, because overrides are looked up under the
  // extensions location.
  EXPECT_EQ(apps->Prefix, "/registry");

  // Backends: every server once.
  f->SetHoardLocation({"", "events"}, {"http://127.0.0.1:2379", "http://127.0.0.1:3"});
  auto backends = f->Backends();
  std::vector<std::string> servers;
  for (const auto& b : backends) servers.push_back(b.Server);
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2379", "http://127.0.0.1:3"}));
}

// One TLS settings object for every backend: the key pair only when both
// files read and match, the CA file's text when it reads; each failure is
// logged and the list still returned.
TEST(StorageFactoryTest, BackendsShareOneTLSSettings) {
  base::testing::TempDir tmp("backends_tls");
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // its path is returned.
    std::ofstream(tmp.path() + "/" + name) << text;
    return tmp.path() + "/" + name;
  };
  // Each call makes a new key and a certificate for it, so a certificate from one call does not
  // match the key from another.
  auto pair = [](const char* cn) {
    auto key = base::tls::NewECKey("P-256");
    EXPECT_TRUE(key.ok());
    base::tls::CertRequest r;
    r.common_name = cn;
    r.ext_key_usage = "clientAuth";
    auto cert = base::tls::MakeCert(r, key->get());
    EXPECT_TRUE(cert.ok());
    return std::pair{*base::tls::CertPEM(cert->get()), *base::tls::KeyPEM(key->get())};
  };
  auto [cert_pem, key_pem] = pair("client");
  auto [other_cert, other_key] = pair("other");
  const std::string cert = write("client.crt", cert_pem), key = write("client.key", key_pem);
  // The CA file holds the other pair's certificate; it serves as plain text here, since Backends
  // passes a CA on without parsing it.
  const std::string wrong_key = write("other.key", other_key), ca = write("ca.crt", other_cert);
  const std::string missing = tmp.path() + "/missing";

  struct Case {
    const char* name;
    std::string cert_file, key_file, ca_file;
    bool with_pair;
    std::string ca_pem, logged;  // logged: a prefix of the one error line, "" for none
  } cases[] = {
      {"pair and CA", cert, key, ca, true, other_cert, ""},
      {"a key of another pair", cert, wrong_key, "", false, "", "failed to load key pair while getting backends: "},
      {"an unreadable key", cert, missing, "", false, "", "failed to load key pair while getting backends: "},
      {"a certificate alone", cert, "", "", false, "", ""},
      {"an unreadable CA", "", "", missing, false, "", "failed to read ca file while getting backends: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewFactory("application/json");
    // The paths can be set after the build because Backends reads the files on each call.
    f->StorageConfig.CertFile = c.cert_file;
    f->StorageConfig.KeyFile = c.key_file;
    f->StorageConfig.CAFile = c.ca_file;
    f->SetHoardLocation({"", "events"}, {"http://127.0.0.1:3"});
    // Starts after the factory is built, so that the lines counted are those of Backends.
    base::testing::LogCapture log;
    auto backends = f->Backends();
    ASSERT_EQ(backends.size(), 2u);
    ASSERT_NE(backends[0].TLSConfig, nullptr);
    EXPECT_EQ(backends[0].TLSConfig, backends[1].TLSConfig);
    const auto& tls = *backends[0].TLSConfig;
    EXPECT_EQ(tls.cert_pem, c.with_pair ? cert_pem : "");
    EXPECT_EQ(tls.key_pem, c.with_pair ? key_pem : "");
    EXPECT_EQ(tls.ca_pem, c.ca_pem);
    auto lines = log.Lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      // Only the prefix is fixed; the rest is the message of the failed read or check.
      EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    }
  }
}

// The runtime configuration disables the first of the cohabiting resources, so the search moves on
// to apps. With both enabled, as in the prefix test above, extensions wins.
TEST(StorageFactoryTest, CohabitationFollowsEnablement) {
  auto f = NewFactory("application/json", {{"extensions/v1beta1/deployments", "false"}});
  f->AddCohabitatingResources({{"extensions", "deployments"}, {"apps", "deployments"}});
  auto t = std::make_shared<value::MutableTransformer>(value::IdentityTransformer());
  f->SetTransformer({"apps", "deployments"}, t);
  auto apps = f->NewConfig({"apps", "deployments"});
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(apps->Transformer, t);  // stored under its own overrides now
}

TEST(StorageCodecTest, MediaTypesAndVersions) {
  auto f = NewFactory("");
  EXPECT_EQ(f->DefaultMediaType, "application/json");

  f->SetSerializer({"", "pods"}, "application/vnd.corvane.protobuf", &api::Codecs());
  auto c = f->NewConfig({"", "pods"});
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  api::Pod pod;
  pod.ObjectMeta.Name = "p";
  std::string out;
  ASSERT_TRUE(c->Codec->Encode(*runtime::MakeObject(pod), &out).ok());
  // The length is given because the fourth byte is zero, which would end a plain C string.
  EXPECT_EQ(out.substr(0, 4), std::string("cvz\0", 4));
  auto back = runtime::Decode(*c->Codec, out);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ((*back)->As<api::Pod>()->ObjectMeta.Name, "p");
  // JSON written by another codec still reads.
  auto json = runtime::Decode(*c->Codec, R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"j"}})");
  ASSERT_TRUE(json.ok()) << json.status().ToString();
  EXPECT_EQ((*json)->As<api::Pod>()->ObjectMeta.Name, "j");

  // Calls the codec maker without the factory, so that media type and backend type can be varied
  // one at a time; `sc` keeps each change for the steps after it.
  StorageCodecConfig sc;
  sc.StorageSerializer = &api::Codecs();
  sc.StorageVersion = GV("", "v1");
  sc.MemoryVersion = GV("", "__internal");
  sc.StorageMediaType = "application/json; charset=utf-8";
  auto charset = NewStorageCodec(sc);
  ASSERT_TRUE(charset.ok()) << charset.status().ToString();
  // Cleared so that the first byte checked comes from this encoding.
  out.clear();
  ASSERT_TRUE((*charset)->Encode(*runtime::MakeObject(pod), &out).ok());
  // The opening brace shows JSON: the serializer was found although the media type carried a
  // charset.
  EXPECT_EQ(out[0], '{');

  sc.StorageMediaType = "not a type";
  EXPECT_EQ(NewStorageCodec(sc).status().message(), "\"not a type\" is not a valid mime-type");
  // Well formed, so parsing passes and the lookup is what fails.
  sc.StorageMediaType = "text/plain";
  EXPECT_EQ(NewStorageCodec(sc).status().message(), "unable to find serializer for \"text/plain\"");

  // The version-2 backend stores JSON whatever is asked.
  sc.StorageMediaType = "application/vnd.corvane.protobuf";
  sc.Config.Type = "hoard2";
  auto v2 = NewStorageCodec(sc);
  ASSERT_TRUE(v2.ok());
  out.clear();
  ASSERT_TRUE((*v2)->Encode(*runtime::MakeObject(pod), &out).ok());
  EXPECT_EQ(out[0], '{');
}

TEST(StorageFactoryTest, ConfigurationsReachTheStore) {
  ::unicorv::server::storage::testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  auto f = NewFactory("application/vnd.corvane.protobuf");
  // Must come before NewConfig, which copies the server list.
  f->StorageConfig.ServerList = {hoard.ClientURL()};
  auto cfg = f->NewConfig({"", "nodes"});
  ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
  auto backend = storagebackend::Create(*cfg);
  ASSERT_TRUE(backend.ok()) << backend.status().ToString();

  api::Node node;
  node.ObjectMeta.Name = "n1";
  // Gives "/minions/n1"; with the configured "/registry" prefix in front, that is the raw key read
  // below.
  std::string key = "/" + f->ResourcePrefix({"", "nodes"}) + "/n1";
  ::unicorv::server::storage::Context ctx;
  // The result tests true on failure, so false means the node was created.
  ASSERT_FALSE(backend->Storage->Create(ctx, key, runtime::MakeObject(node), nullptr, 0));

  // Stored as a protobuf envelope under the special prefix.
  auto raw_client = hoard.NewClient();
  // This read goes round the codec, to see the stored bytes themselves.
  auto raw = raw_client->kv().Get(::unicorv::hoard::clientv3::Context(), "/registry/minions/n1");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->kvs_size(), 1);
  EXPECT_EQ(raw->kvs(0).value().substr(0, 4), std::string("cvz\0", 4));
  (void)raw_client->Close();

  auto got = runtime::MakeObject(api::Node{});
  ASSERT_FALSE(backend->Storage->Get(ctx, key, "", got, false));
  EXPECT_EQ(got->As<api::Node>()->ObjectMeta.Name, "n1");
  // The node was created without a resource version; the read supplies one.
  EXPECT_FALSE(got->As<api::Node>()->ObjectMeta.ResourceVersion.empty());
  backend->Destroy();
}

}  // namespace
}  // namespace unicorv::server::server::storage
