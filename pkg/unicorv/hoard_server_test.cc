#include "pkg/unicorv/hoard_server.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "machinery/reflect/json.h"

namespace unicorv::hoard::embed {
UNICORV_DECLARE_RECORD(Config);
}  // namespace unicorv::hoard::embed

namespace unicorv::pkg::unicorv {
namespace {

// The store's settings as the launcher leaves them: its defaults, the data
// directory, then the "hoard" entries of --extra-config by field name. The
// record's textual form carries each under its own key.
TEST(HoardServerConfigTest, ExtraConfigEntriesUnderTheRecordsKeys) {
  ExtraOptionSlice extra;
  for (const char* e : {"hoard.Name=node1", "hoard.InitialClusterToken=tok", "hoard.QuotaBackendBytes=-1",
                        "hoard.ClusterState=existing", "hoard.TickMs=50", "hoard.ElectionMs=20000"}) {
    ASSERT_TRUE(extra.Set(e).ok()) << e;
  }
  HoardServer hoard("/state/hoard", extra, CertPaths{"/state/certs"});
  auto json = machinery::reflect::ToJson(hoard.Config());
  ASSERT_TRUE(json.ok()) << json.status().message();
  rapidjson::Document d;
  d.Parse(json->c_str());
  ASSERT_TRUE(d.IsObject()) << *json;

  struct Case {
    const char* key;
    std::string text;  // a text value
    int64_t number;    // else a number
  };
  const std::vector<Case> cases = {
      {"name", "node1", 0},
      // The data directory stays unless Dir is given too.
      {"data-dir", "/state/hoard", 0},
      {"initial-cluster-token", "tok", 0},
      {"initial-cluster-state", "existing", 0},
      // The renamed member is the initial cluster alone, at its peer URL.
      {"initial-cluster", std::string("node1=") + kStorePeerURL, 0},
      {"quota-backend-bytes", "", -1},
      // Unsigned fields are not settable: both keep their defaults.
      {"heartbeat-interval", "", 100},
      {"election-timeout", "", 1000},
      {"max-snapshots", "", 5},
      {"snapshot-count", "", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(d.HasMember(c.key)) << *json;
    const rapidjson::Value& v = d[c.key];
    if (!c.text.empty()) {
      ASSERT_TRUE(v.IsString());
      EXPECT_EQ(v.GetString(), c.text);
    } else {
      ASSERT_TRUE(v.IsInt64());
      EXPECT_EQ(v.GetInt64(), c.number);
    }
  }
}

// The store takes one bootstrap source. The launcher's own initial cluster
// gives way to a discovery source the entries name, and stays out of the
// user's way only then: both given by the user are still refused.
TEST(HoardServerConfigTest, InitialClusterGivesWayToDiscovery) {
  const std::string own = std::string("default=") + kStorePeerURL;
  struct Case {
    std::vector<const char*> entries;
    std::string initial_cluster;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {{}, own, false},
      {{"hoard.Durl=https://discovery.test/v2/keys/c1"}, "", false},
      {{"hoard.DNSCluster=cluster.test"}, "", false},
      {{"hoard.Durl=https://discovery.test/v2/keys/c1", "hoard.InitialCluster=a=https://127.0.0.1:2380"},
       "a=https://127.0.0.1:2380", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.empty() ? "no entries" : c.entries[0]);
    ExtraOptionSlice extra;
    for (const char* e : c.entries) ASSERT_TRUE(extra.Set(e).ok()) << e;
    HoardServer hoard("/state/hoard", extra, CertPaths{"/state/certs"});
    EXPECT_EQ(hoard.Config().InitialCluster, c.initial_cluster);
    base::Status valid = hoard.Config().Validate();
    if (c.conflict) {
      EXPECT_TRUE(base::Is(valid, ::unicorv::hoard::embed::kErrBootstrapConflict)) << valid.message();
    } else {
      EXPECT_TRUE(valid.ok()) << valid.message();
    }
  }
}

// The peer port takes the launcher's peer pair unless the entries set peer
// TLS of their own; an entry that failed sets nothing.
TEST(HoardServerConfigTest, PeerTLSUnlessTheEntriesSetTheirOwn) {
  const CertPaths certs{"/state/certs"};
  struct Case {
    std::vector<const char*> entries;
    std::string cert_file;  // of the peer TLS settings
    bool auto_tls;
  };
  const std::vector<Case> cases = {
      {{}, certs.StorePeer().cert, false},
      {{"hoard.PeerAutoTLS=yes"}, certs.StorePeer().cert, false},
      {{"hoard.PeerTLSInfo.ClientCertAuth=maybe"}, certs.StorePeer().cert, false},
      {{"hoard.PeerTLSInfo.NoSuchField=x"}, certs.StorePeer().cert, false},
      {{"hoard.PeerAutoTLS=false"}, certs.StorePeer().cert, false},
      {{"hoard.PeerAutoTLS=true"}, "", true},
      {{"hoard.PeerTLSInfo.CertFile=/mine/peer.crt"}, "/mine/peer.crt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.empty() ? "no entries" : c.entries[0]);
    ExtraOptionSlice extra;
    for (const char* e : c.entries) ASSERT_TRUE(extra.Set(e).ok()) << e;
    HoardServer hoard("/state/hoard", extra, certs);
    EXPECT_EQ(hoard.Config().PeerTLSInfo.CertFile, c.cert_file);
    EXPECT_EQ(hoard.Config().PeerAutoTLS, c.auto_tls);
  }
}

// A store that cannot be ready in time (the other member of its initial
// cluster never comes) is stopped by the time Start gives up: its
// listeners are closed before the launcher ends the process.
TEST(HoardServerStartTest, AStoreNotReadyInTimeIsStoppedBeforeStartReturns) {
  base::testing::TempDir tmp("hoard-server-start");
  // Unix socket URLs name files in the working directory; the test's own
  // is restored however it ends.
  struct Cwd {
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } cwd;
  std::filesystem::current_path(tmp.path());
  {
    ExtraOptionSlice extra;
    for (const char* e : {"hoard.LCUrls=unix://client.sock:1", "hoard.ACUrls=unix://client.sock:1",
                          "hoard.LPUrls=unix://peer.sock:2", "hoard.APUrls=unix://peer.sock:2",
                          "hoard.InitialCluster=default=unix://peer.sock:2,absent=unix://absent.sock:3"}) {
      ASSERT_TRUE(extra.Set(e).ok()) << e;
    }
    HoardServer hoard(tmp.path() + "/data", extra, CertPaths{tmp.path() + "/certs"}, std::chrono::milliseconds(300));
    base::Status st = hoard.Start();
    EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded) << st.message();
    EXPECT_EQ(st.message(), "Hoard took too long to start");
    for (const char* name : {"client.sock:1", "peer.sock:2"}) {
      EXPECT_FALSE(std::filesystem::exists(name)) << name << " still listens";
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
