#include "server/server/reserved_caller.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/conn_memo.h"
#include "base/http/peer_certs.h"
#include "base/tls/pem.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace bh = base::http::bh;

// A certificate naming `cn` in the organisations `orgs`; the queue reads only
// its names (the handshake verified it), so it is left unsigned.
base::tls::Cert Named(const std::string& cn, const std::vector<std::string>& orgs) {
  base::tls::Cert c(X509_new());
  X509_NAME* n = X509_get_subject_name(c.get());
  for (const auto& o : orgs) {
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.data()),
                               static_cast<int>(o.size()), -1, 0);
  }
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  return c;
}

void KeepCerts(http::ConnMemo& memo, base::tls::Cert leaf) {
  auto certs = std::make_shared<std::vector<base::tls::Cert>>();
  certs->push_back(std::move(leaf));
  memo.Keep(http::kPeerCertsKey, std::shared_ptr<const std::vector<base::tls::Cert>>(std::move(certs)));
}

http::ConnInfo Conn(bool verified, base::tls::Cert leaf) {
  http::ConnInfo c;
  c.tls = true;
  c.peer_cert_verified = verified;
  c.memo = std::make_shared<http::ConnMemo>();
  KeepCerts(*c.memo, std::move(leaf));
  return c;
}

bh::fields Head(const std::string& authorization) {
  bh::fields h;
  if (!authorization.empty()) h.set(bh::field::authorization, authorization);
  return h;
}

const std::string kLoopback = "Bearer loopback-token";

TEST(ReservedCaller, TheCertificatesNamesOrTheLoopbackToken) {
  struct Case {
    const char* name;
    std::string cn;
    std::vector<std::string> orgs;
    bool verified;
    std::string authorization;
    bool want;
  };
  const std::vector<Case> cases = {
      {"an administrator", "admin", {"system:masters"}, true, "", true},
      {"the scheduler", "system:corv-scheduler", {}, true, "", true},
      {"a node", "system:node:n1", {"system:nodes"}, true, "", true},
      {"a node's name outside its group", "system:node:n1", {"other"}, true, "", false},
      {"a user", "alice", {"dev"}, true, "", false},
      {"an administrator's names the handshake did not verify", "admin", {"system:masters"}, false, "", false},
      {"a user with the loopback token", "alice", {}, true, kLoopback, true},
      {"a user with another token", "alice", {}, true, "Bearer loopback-tokeX", false},
      {"a user with a longer token", "alice", {}, true, kLoopback + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn(c.verified, Named(c.cn, c.orgs));
    EXPECT_EQ(ReservedCaller(conn, Head(c.authorization), kLoopback), c.want);
    // Asked again on the same connection: the same.
    EXPECT_EQ(ReservedCaller(conn, Head(c.authorization), kLoopback), c.want);
  }
  http::ConnInfo plain;  // no certificate, no memo
  EXPECT_FALSE(ReservedCaller(plain, Head(""), kLoopback));
  EXPECT_TRUE(ReservedCaller(plain, Head(kLoopback), kLoopback));
  EXPECT_FALSE(ReservedCaller(plain, Head(kLoopback), ""));
}

TEST(ReservedCaller, TheCertificatesVerdictIsTheConnectionsOwnAndLeavesOthersKept) {
  struct Case {
    const char* name;
    std::string first_cn;  // the certificate the first request's connection showed
    std::vector<std::string> first_orgs;
    bool want;
  };
  const std::vector<Case> cases = {
      {"an administrator's connection", "admin", {"system:masters"}, true},
      {"a user's connection", "alice", {"dev"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn(true, Named(c.first_cn, c.first_orgs));
    // Other keepers' entries (the authenticators') before and after.
    auto other = std::make_shared<const int>(7);
    conn.memo->Keep(1, other);
    EXPECT_EQ(ReservedCaller(conn, Head(""), kLoopback), c.want);
    // The connection's later requests take the first one's verdict: the
    // names are not read again (a certificate kept in their place since,
    // which a connection never shows, does not change it).
    KeepCerts(*conn.memo, Named(c.want ? "alice" : "admin", c.want ? std::vector<std::string>{"dev"}
                                                                    : std::vector<std::string>{"system:masters"}));
    EXPECT_EQ(ReservedCaller(conn, Head(""), kLoopback), c.want);
    EXPECT_EQ(conn.memo->Find(1), other);
    // The token is still the request's own.
    EXPECT_TRUE(ReservedCaller(conn, Head(kLoopback), kLoopback));
    // Another connection with the other certificate has its own verdict.
    auto next = Conn(true, Named(c.want ? "alice" : "admin", c.want ? std::vector<std::string>{"dev"}
                                                                     : std::vector<std::string>{"system:masters"}));
    EXPECT_EQ(ReservedCaller(next, Head(""), kLoopback), !c.want);
  }
}

}  // namespace
}  // namespace unicorv::server::server
