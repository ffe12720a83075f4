/*
 * Checks the configuration's verification messages, derived paths, request time-out and summary
 * lines. The verification table starts each row from the same valid configuration, applies one
 * edit, and runs both the bootstrap and the join check on the result. A fixed resolver stands in
 * for the system's, so no row depends on real name lookups. The messages and summary lines are
 * compared word for word, so a change of wording or order in the code has to be made here too.
 */
#include "hoard/hoardserver/config.h"

#include <gtest/gtest.h>


namespace unicorv::hoard::hoardserver {
namespace {

// Knows one name; every other lookup fails at once (and is never asked).
class OneName final : public pkg::netutil::Resolver {
 public:
  base::Result<std::string> ResolveTCPAddr(const std::string& hostport) override {
    // The address is the second one of member "a" in Base(), so a row that advertises node-a:2381
    // matches only if names are resolved before comparing.
    if (hostport == "node-a:2381") return std::string("10.0.0.1:2381");
    return base::NotFound("lookup " + hostport + ": no such host");
  }
};

ServerConfig Base() {
  // Static because the configuration keeps only a plain pointer to it, which must stay valid after
  // this function returns.
  static OneName resolver;
  ServerConfig c;
  c.resolver = &resolver;
  c.name = "a";
  c.peer_urls = {"http://10.0.0.1:2380", "http://10.0.0.1:2381"};
  // Member "a" has its two URLs in the opposite order from `peer_urls`, so even the row with no
  // edit checks that order is ignored.
  c.initial_peer_urls_map = {{"a", {"http://10.0.0.1:2381", "http://10.0.0.1:2380"}}, {"b", {"http://10.0.0.2:2380"}}};
  return c;
}

TEST(ServerConfigTest, BootstrapAndJoinChecks) {
  struct Case {
    const char* name;
    // A plain function pointer: the edits are lambdas without captures, and whatever they change
    // must be reached through the argument.
    void (*edit)(ServerConfig&);
    const char* bootstrap;  // empty: accepted
    const char* join;
  } cases[] = {
      {"advertised URLs in another order", [](ServerConfig&) {}, "", ""},
      {"own name missing",
       [](ServerConfig& c) {
         c.initial_peer_urls_map.erase("a");
         c.peer_urls = {"http://other:1"};  // never compared: the name check comes first
       },
       "couldn't find local name \"a\" in the initial cluster configuration",
       "couldn't find local name \"a\" in the initial cluster configuration"},
      {"an advertised name that resolves to the initial cluster's address",
       [](ServerConfig& c) { c.peer_urls = {"http://10.0.0.1:2380", "http://node-a:2381"}; }, "", ""},
      {"own name missing, quoted",
       [](ServerConfig& c) {
         // The quote and the newline must come out escaped, which keeps the message on one line
         // and shows where the name ends.
         c.name = "a\"\n";
         c.initial_peer_urls_map.erase("a");
       },
       "couldn't find local name \"a\\\"\\n\" in the initial cluster configuration",
       "couldn't find local name \"a\\\"\\n\" in the initial cluster configuration"},
      {"advertised URLs differ", [](ServerConfig& c) { c.peer_urls = {"http://10.0.0.1:2380"}; },
       "--initial-cluster must include a=http://10.0.0.1:2380 given "
       "--initial-advertise-peer-urls=http://10.0.0.1:2380",
       ""},
      {"a URL twice", [](ServerConfig& c) { c.initial_peer_urls_map["b"] = {"http://10.0.0.1:2380"}; },
       "initial cluster a=http://10.0.0.1:2380,a=http://10.0.0.1:2381,b=http://10.0.0.1:2380 has duplicate url",
       "initial cluster a=http://10.0.0.1:2380,a=http://10.0.0.1:2381,b=http://10.0.0.1:2380 has duplicate url"},
      {"a host and its address are not duplicates",
       [](ServerConfig& c) { c.initial_peer_urls_map["b"] = {"http://localhost:2380", "http://127.0.0.1:2380"}; },
       "", ""},
      {"joining with a discovery URL", [](ServerConfig& c) { c.discovery_url = "http://d/t"; }, "",
       "discovery URL should not be set when joining existing initial cluster"},
  };
  for (const auto& tc : cases) {
    ServerConfig c = Base();
    tc.edit(c);
    EXPECT_EQ(c.VerifyBootstrap().message(), tc.bootstrap) << tc.name;
    // The two expectations may differ in a row: joining skips the advertised URL match, and
    // bootstrapping accepts a discovery URL that joining refuses.
    EXPECT_EQ(c.VerifyJoinExisting().message(), tc.join) << tc.name;
  }
}

TEST(ServerConfigTest, DirectoriesAndRequestTimeout) {
  ServerConfig c;
  c.data_dir = "/d";
  EXPECT_EQ(c.MemberDir(), "/d/member");
  EXPECT_EQ(c.WALDir(), "/d/member/wal");
  EXPECT_EQ(c.SnapDir(), "/d/member/snap");
  c.dedicated_wal_dir = "/w";
  EXPECT_EQ(c.WALDir(), "/w");
  EXPECT_EQ(c.MemberDir(), "/d/member");
  EXPECT_EQ(c.SnapDir(), "/d/member/snap");
  // 5 s plus two election timeouts, whatever the tick the timeout is made of.
  for (auto [tick, ticks] : {std::pair{100u, 10}, std::pair{50u, 20}}) {
    c.tick_ms = tick;
    c.election_ticks = ticks;
    EXPECT_EQ(c.ReqTimeout(), std::chrono::seconds(7)) << tick << "ms x " << ticks;
  }
}

TEST(ServerConfigTest, Summary) {
  ServerConfig c;
  c.data_dir = "/d";
  c.client_urls = {"http://localhost:2379"};
  c.peer_urls = {"http://localhost:2380"};
  c.initial_peer_urls_map = {{"default", {"http://localhost:2380"}}};
  // Name, heartbeat, election and snapshot count are the struct's defaults; a changed default
  // shows up here.
  const std::vector<std::string> plain{"name = default", "data dir = /d", "member dir = /d/member",
                                       "heartbeat = 100ms", "election = 1000ms", "snapshot count = 10000",
                                       "advertise client URLs = http://localhost:2379"};
  EXPECT_EQ(c.Summary(false), plain);
  auto initial = plain;
  initial.push_back("initial advertise peer URLs = http://localhost:2380");
  initial.push_back("initial cluster = default=http://localhost:2380");
  EXPECT_EQ(c.Summary(true), initial);
  c.dedicated_wal_dir = "/w";
  c.discovery_url = "http://d/t";
  c.discovery_proxy = "p:1";
  auto more = c.Summary(false);
  // Index 3 follows the name, data dir and member dir lines. `force_new_cluster` must still be
  // unset here, since its line would move this one down.
  EXPECT_EQ(std::vector<std::string>(more.begin() + 3, more.begin() + 4), std::vector<std::string>{"dedicated WAL dir = /w"});
  // The discovery lines come just before the advertised client URLs, which end the summary when
  // `initial` is false. The proxy line appears only because a discovery URL is set too.
  EXPECT_EQ(std::vector<std::string>(more.end() - 3, more.end() - 1),
            (std::vector<std::string>{"discovery URL= http://d/t", "discovery proxy = p:1"}));
  c.force_new_cluster = true;
  auto forced = c.Summary(false);
  EXPECT_EQ(std::vector<std::string>(forced.begin(), forced.begin() + 3),
            (std::vector<std::string>{"name = default", "force new cluster", "data dir = /d"}));
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
