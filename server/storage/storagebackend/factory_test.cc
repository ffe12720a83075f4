/*
 * Runs the factory's backends against an embedded store, a counting HTTP server and a proxy that
 * refuses tunnels. Tests that care about stored bytes read them with a raw client, which goes
 * round the codec and the transformer. A storage call returns an Error that is true on failure, so
 * ASSERT_FALSE around one demands success. Helpers earlier in the file supply the marking
 * transformer, the connection count and the certificates that the tests build on.
 */
#include "server/storage/storagebackend/factory.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/refusing_proxy_testing.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "pkg/api/types.h"
#include "server/storage/storagebackend/hoard2.h"
#include "server/storage/storagebackend/shared_client.h"
#include "server/storage/storagebackend/tls.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::storagebackend {
namespace {

namespace api = ::unicorv::pkg::api;
namespace clientv3 = ::unicorv::hoard::clientv3;

TEST(FactoryTest, Hoard3IsTheDefaultAndStoresValuesUnchanged) {
  testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  // Both types write to the same store, so the object name carries the type: "cm-" first, then
  // "cm-hoard3". With one shared name the second Create would meet an existing key.
  for (const char* type : {"", "hoard3"}) {
    Config c;
    c.Type = type;
    c.Prefix = "/registry";
    c.ServerList = {hoard.ClientURL()};
    c.Codec = testing::CoreProtobufCodec();
    auto b = Create(c);
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    api::ConfigMap cm;
    cm.ObjectMeta.Name = std::string("cm-") + type;
    cm.Data["k"] = "clear text";
    std::string key = "configmaps/ns/" + cm.ObjectMeta.Name;
    ASSERT_FALSE(b->Storage->Create(Context(), key, runtime::MakeObject(cm), nullptr, 0));

    // The raw client knows nothing of Config.Prefix, so the full key is spelled out: "/registry/"
    // and "configmaps/ns/cm-hoard3" for the second round.
    auto raw_client = hoard.NewClient();
    auto raw = raw_client->kv().Get(clientv3::Context(), "/registry/" + key);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->kvs_size(), 1);
    // Encoding the same object again gives the expected bytes. Equality shows that neither the
    // default transformer nor the store added anything to what the codec wrote.
    std::string encoded;
    ASSERT_TRUE(c.Codec->Encode(*runtime::MakeObject(cm), &encoded).ok());
    EXPECT_EQ(raw->kvs(0).value(), encoded);
    (void)raw_client->Close();

    b->Destroy();
  }
  // The version-2 helper's metrics are there although no storage used it.
  std::string metrics = base::metrics::DefaultRegistry().TextExposition();
  for (const char* name : {"hoard_helper_cache_hit_count", "hoard_helper_cache_miss_count",
                           "hoard_helper_cache_entry_count"}) {
    // The line feed before and the space after pin the match to a sample line without labels. A
    // HELP or TYPE line, or a longer name that starts the same way, does not count.
    EXPECT_NE(metrics.find("\n" + std::string(name) + " "), std::string::npos) << name;
  }
}

// Marks every value it writes, to show where it is (not) used.
class Marking final : public value::Transformer {
 public:
  // Undoes TransformToStorage by dropping the first byte without looking at it, so data must hold
  // at least that byte. The false reports the value as not stale.
  base::Result<value::FromStorageResult> TransformFromStorage(std::string_view data,
                                                              const value::Context&) const override {
    return value::FromStorageResult{std::string(data.substr(1)), false};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const value::Context&) const override {
    return "!" + std::string(data);
  }
};

TEST(FactoryTest, Hoard2StoresValuesWithoutTransformation) {
  testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  Config c;
  c.Type = "hoard2";
  c.Prefix = "/registry";
  c.ServerList = {hoard.ClientURL()};
  c.Codec = testing::CoreJSONCodec();
  // This setting stays in c for both halves of the test; the type decides whether a backend uses
  // it.
  c.Transformer = std::make_shared<Marking>();
  auto b = Create(c);
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  api::ConfigMap cm;
  cm.ObjectMeta.Name = "v2";
  ASSERT_FALSE(b->Storage->Create(Context(), "configmaps/ns/v2", runtime::MakeObject(cm), nullptr, 0));
  // Get fills an object the caller made, so an empty ConfigMap is needed to receive the result.
  auto got = runtime::MakeObject(api::ConfigMap{});
  ASSERT_FALSE(b->Storage->Get(Context(), "configmaps/ns/v2", "", got, false));
  EXPECT_EQ(got->As<api::ConfigMap>()->ObjectMeta.Name, "v2");
  b->Destroy();

  // The version-3 backend does use it.
  c.Type = "hoard3";
  // The rest of c is reused, so the version-3 backend gets the same prefix, endpoint and
  // transformer. The object is still named "v2", but its key ends in "v3".
  c.Codec = testing::CoreProtobufCodec();
  auto b3 = Create(c);
  ASSERT_TRUE(b3.ok());
  ASSERT_FALSE(b3->Storage->Create(Context(), "configmaps/ns/v3", runtime::MakeObject(cm), nullptr, 0));
  auto raw_client = hoard.NewClient();
  auto raw = raw_client->kv().Get(clientv3::Context(), "/registry/configmaps/ns/v3");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->kvs_size(), 1);
  // TransformToStorage puts the mark in front of the codec's bytes, so the first stored byte tells
  // whether it ran.
  EXPECT_EQ(raw->kvs(0).value()[0], '!');
  (void)raw_client->Close();
  b3->Destroy();
}

// Backends of one store share its client: one destroyed leaves the others
// working, and the client closes only after the last.
TEST(FactoryTest, BackendsOfOneStoreShareOneClient) {
  testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  Config c;
  c.Prefix = "/registry";
  c.ServerList = {hoard.ClientURL()};
  c.Codec = testing::CoreProtobufCodec();
  auto first = SharedClient(c);
  auto again = SharedClient(c);
  ASSERT_TRUE(first.ok() && again.ok());
  // Compares the pointers: both calls must return the very same client.
  EXPECT_EQ(*first, *again);
  Config other = c;
  // The same URL listed twice is a different endpoint list, and the sharing goes by the list as
  // written, so this must yield a second client although it reaches the same store.
  other.ServerList.push_back(hoard.ClientURL());
  auto apart = SharedClient(other);
  ASSERT_TRUE(apart.ok());
  EXPECT_NE(*apart, *first);
  // The test's own references must go first. If they stayed, they would keep the client open
  // whatever the Destroy calls below did, and the rest of the test would prove nothing.
  first->reset();
  again->reset();
  apart->reset();

  auto a = Create(c);
  auto b = Create(c);
  ASSERT_TRUE(a.ok() && b.ok());
  api::ConfigMap cm;
  cm.ObjectMeta.Name = "kept";
  // Opened before the other backend is destroyed, so the test covers a watch already running as
  // well as calls made afterwards.
  auto [w, err] = b->Storage->Watch(Context(), "configmaps/ns/kept", "0", storage::EverythingPredicate());
  ASSERT_FALSE(err);
  ASSERT_NE(w, nullptr);
  a->Destroy();
  ASSERT_FALSE(b->Storage->Create(Context(), "configmaps/ns/kept", runtime::MakeObject(cm), nullptr, 0));
  // The event can arrive only if the client under the watch outlived the first backend.
  auto ev = w->ResultChan().Take();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, machinery::watch::kAdded);
  w->Stop();
  b->Destroy();
}

// A version-2 store on a loopback port that answers every request with "not
// found" on a kept connection and counts the connections its clients hold
// open.
class CountingStore {
 public:
  CountingStore() {
    // Port 0 lets the kernel pick a free port, and LocalAddress reads back which one it was.
    lfd_ = *base::http::Listen("127.0.0.1:0");
    url = "http://" + base::http::LocalAddress(lfd_);
    accepter_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listening socket makes accept fail, which is how this
        // thread ends.
        if (fd < 0) return;
        base::MutexLock l(mu_);
        // Counted under the lock before the serving thread starts. A client that has had an answer
        // is therefore already in the count, and Serve's decrement cannot come first.
        ++open_;
        fds_.push_back(fd);
        servers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~CountingStore() {
    ::shutdown(lfd_, SHUT_RDWR);
    // Joined before anything else is taken down: once the accepter is gone, no descriptor or
    // thread can be added behind the destructor's back.
    accepter_.join();
    std::vector<std::thread> servers;
    {
      base::MutexLock l(mu_);
      // Wakes each Serve that is blocked in recv, which then sees the end of its stream.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out so that they can be joined without the lock. Serve takes mu_ on
      // its way out, and joining while holding it would deadlock.
      servers.swap(servers_);
    }
    for (auto& t : servers) t.join();
    base::MutexLock l(mu_);
    // Closed after the joins, so no serving thread can still use a descriptor number that the
    // system has handed out again.
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  int Open() {
    base::MutexLock l(mu_);
    return open_;
  }
  // Whether the clients' connections came down to `n` within a generous bound.
  bool AwaitOpen(int n) {
    base::MutexLock l(mu_);
    // Serve notifies when it lowers the count, but the accepter does not when it raises it, so
    // this suits waiting for connections to go away. The result is whether the count matched in
    // time.
    return cv_.WaitFor(l, std::chrono::seconds(20), [&]() REQUIRES(mu_) { return open_ == n; });
  }

  std::string url;

 private:
  void Serve(int fd) {
    constexpr std::string_view kBody = R"({"errorCode":100,"message":"Key not found","cause":"/registry","index":3})";
    // The exact Content-Length tells the client where the answer ends, so under HTTP/1.1 it can
    // keep the connection and send its next request on it.
    const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Hoard-Index: 3\r\n"
                               "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
    std::string in;
    char buf[4096];
    for (;;) {
      // Requests without bodies: one answer per head.
      size_t end;
      // A head split over two reads stays in the buffer until its blank line arrives, and two
      // heads in one read get two answers.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the client closed or the destructor shut the socket down; a negative value is
      // an error. Either ends the connection for the count.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    base::MutexLock l(mu_);
    // The descriptor stays open here; the destructor closes it.
    --open_;
    cv_.NotifyAll();
  }

  int lfd_ = -1;
  std::thread accepter_;
  base::Mutex mu_;
  base::CondVar cv_;
  int open_ GUARDED_BY(mu_) = 0;
  // Holds every accepted descriptor until destruction, including those whose Serve has returned,
  // so its size is not the number of open connections.
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> servers_ GUARDED_BY(mu_);
};

TEST(FactoryTest, DestroyingAHoard2StorageClosesItsIdleConnections) {
  CountingStore store;
  Config c;
  c.Type = "hoard2";
  c.Prefix = "/registry";
  c.ServerList = {store.url};
  c.Codec = testing::CoreJSONCodec();
  auto b = Create(c);
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  for (int i = 0; i < 2; ++i) {
    auto got = runtime::MakeObject(api::ConfigMap{});
    // The last argument makes a missing key no error, so the 404 with errorCode 100 has to come
    // back as success.
    EXPECT_FALSE(b->Storage->Get(Context(), "configmaps/ns/x", "", got, true));
  }
  // Both reads went over the one kept connection.
  EXPECT_EQ(store.Open(), 1);
  b->Destroy();
  // The server notices the close a moment after Destroy returns, when its recv reports the end of
  // the stream, so the count is awaited and not read at once.
  EXPECT_TRUE(store.AwaitOpen(0)) << store.Open() << " connections still open";
  // The storage itself still works, over a new connection.
  auto got = runtime::MakeObject(api::ConfigMap{});
  EXPECT_FALSE(b->Storage->Get(Context(), "configmaps/ns/x", "", got, true));
  EXPECT_EQ(store.Open(), 1);
}

// The version-2 client's own words for an endpoint it cannot parse.
std::string BadURL(const std::string& endpoint) {
  // Taking the text from the client keeps the expected message in step with its URL parser. An
  // endpoint that did parse gives "parsed", which matches no refusal.
  auto c = ::unicorv::hoard::client::New({.Endpoints = {endpoint}});
  return c.ok() ? "parsed" : c.status().message();
}

TEST(FactoryTest, RefusedConfigurations) {
  // Fields a case leaves out stay empty, so a case without a Type goes the version-3 way. The
  // version-2 cases expect the client's words because that client parses its endpoints before the
  // plain-endpoint rule is applied.
  struct Case {
    const char* name;
    Config c;
    std::string want;
  } cases[] = {
      {"capitalised type", Config{.Type = "Hoard3", .ServerList = {"http://127.0.0.1:1"}},
       "unknown storage type: Hoard3"},
      {"no endpoints", Config{.Type = "hoard3"}, "hoardclient: no available endpoints"},
      {"no version-2 endpoints", Config{.Type = "hoard2"}, "client: no endpoints available"},
      {"version-2 endpoint that is no URL", Config{.Type = "hoard2", .ServerList = {"http://10.1.2.3:port"}},
       BadURL("http://10.1.2.3:port")},
      {"certificate without key",
       Config{.ServerList = {"https://127.0.0.1:1"}, .CertFile = "/nonexistent/c.pem"},
       "KeyFile and CertFile must both be present[key: , cert: /nonexistent/c.pem]"},
      {"plain endpoint off this machine", Config{.ServerList = {"http://127.0.0.1:1", "http://10.1.2.3:2379"}},
       "refusing to reach the store at \"http://10.1.2.3:2379\" without TLS: only loopback endpoints may be plain"},
      {"bare endpoint off this machine without TLS", Config{.ServerList = {"10.1.2.3:2379"}},
       "refusing to reach the store at \"10.1.2.3:2379\" without TLS: only loopback endpoints may be plain"},
      {"endpoint holding a quote and a line feed", Config{.ServerList = {"http://10.1.2.3:2379/\"\nx"}},
       "refusing to reach the store at \"http://10.1.2.3:2379/\\\"\\nx\" without TLS: only loopback endpoints may be "
       "plain"},
  };
  for (auto& c : cases) {
    // Set for every case, so that a missing codec cannot be the reason for a refusal.
    c.c.Codec = testing::CoreProtobufCodec();
    auto b = Create(c.c);
    ASSERT_FALSE(b.ok()) << c.name;
    EXPECT_EQ(b.status().message(), c.want) << c.name;
  }
  // A CA file that cannot be read fails the creation.
  Config ca{.ServerList = {"https://10.1.2.3:2379"}, .CAFile = "/nonexistent/ca.pem"};
  // Its endpoint is https, so the plain-endpoint rule has no objection and the unreadable file is
  // what fails.
  EXPECT_FALSE(Create(ca).ok());
}

// A CA and a server certificate for 127.0.0.1 signed by it, under `dir`.
void WritePKI(const std::string& dir, const std::string& name, bool server) {
  namespace tls = ::unicorv::base::tls;
  // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
  auto ca_key = tls::NewECKey("prime256v1");
  ASSERT_TRUE(ca_key.ok());
  tls::CertRequest ca_req;
  ca_req.common_name = name + "-ca";
  ca_req.is_ca = true;
  ca_req.key_usage = "keyCertSign,cRLSign,digitalSignature";
  ca_req.ext_key_usage = "";
  // Made without an issuer, so the CA signs itself; the server certificate below passes the CA's
  // certificate and key as issuer.
  auto ca = tls::MakeCert(ca_req, ca_key->get());
  ASSERT_TRUE(ca.ok()) << ca.status().ToString();
  ASSERT_TRUE(tls::WriteKeyAndCert(dir + "/" + name + "-ca.key", ca_key->get(), tls::KeyForm::kTraditional,
                                   dir + "/" + name + "-ca.pem", ca->get())
                  .ok());
  // Without a server certificate the result is an authority that has signed nothing the store
  // presents.
  if (!server) return;
  auto key = tls::NewECKey("prime256v1");
  ASSERT_TRUE(key.ok());
  tls::CertRequest req;
  req.common_name = "store";
  // The client dials the address and not a name, so the certificate has to list the IP for the
  // host check to pass.
  req.ips = {"127.0.0.1"};
  req.ext_key_usage = "serverAuth";
  auto cert = tls::MakeCert(req, key->get(), ca->get(), ca_key->get());
  ASSERT_TRUE(cert.ok()) << cert.status().ToString();
  // The file names do not include `name`, so a second call with `server` true in one directory
  // would overwrite the first pair.
  ASSERT_TRUE(tls::WriteKeyAndCert(dir + "/server.key", key->get(), tls::KeyForm::kTraditional, dir + "/server.pem",
                                   cert->get())
                  .ok());
}

TEST(TLSTest, TheStoreCertificateIsCheckedAgainstTheCAFile) {
  ::unicorv::base::testing::TempDir tmp_dir;
  std::string dir = tmp_dir.path();
  WritePKI(dir, "trusted", true);
  WritePKI(dir, "other", false);
  testing::EmbeddedStore hoard(dir + "/server.pem", dir + "/server.key");
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().ToString();
  ASSERT_EQ(hoard.ClientURL().substr(0, 8), "https://");

  api::ConfigMap cm;
  cm.ObjectMeta.Name = "tls";
  for (const char* ca : {"trusted", "other"}) {
    Config c;
    c.Prefix = "/registry";
    c.ServerList = {hoard.ClientURL()};
    c.CAFile = dir + "/" + ca + "-ca.pem";
    c.Codec = testing::CoreProtobufCodec();
    auto b = Create(c);
    // Creation succeeds with either CA, since the file is merely read and parsed. A mismatch shows
    // at the first call that needs the handshake.
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    // The refused handshake is repeated until the deadline; the trusted one
    // gets time to spare on a loaded machine.
    bool trusted = std::string(ca) == "trusted";
    auto [ctx, cancel] = ::unicorv::server::endpoints::request::WithTimeout(
        Context(), trusted ? std::chrono::seconds(30) : std::chrono::seconds(1));
    Error err = b->Storage->Create(ctx, std::string("configmaps/ns/") + ca, runtime::MakeObject(cm), nullptr, 0);
    if (trusted) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(err) << "a store certificate from another authority was accepted";
    }
    b->Destroy();
  }
}

using base::http::testing::RefusingProxy;

// The version-2 transport takes its proxy from the environment as other
// clients do: a store reached over https is asked for through a CONNECT.
TEST(TLSTest, Hoard2ReachesARemoteStoreThroughTheEnvironmentsProxy) {
  ::unicorv::base::testing::TempDir tmp_dir;
  WritePKI(tmp_dir.path(), "trusted", false);
  RefusingProxy proxy;
  ::setenv("HTTPS_PROXY", ("http://" + proxy.addr).c_str(), 1);
  ::unsetenv("NO_PROXY");
  // The destructor clears the variable even when an ASSERT leaves the test early, so later tests
  // in this process do not inherit the proxy.
  struct Unset {
    ~Unset() { ::unsetenv("HTTPS_PROXY"); }
  } unset;
  Config c;
  c.Type = "hoard2";
  c.Prefix = "/registry";
  c.ServerList = {"https://store.example:2379"};
  c.CAFile = tmp_dir.path() + "/trusted-ca.pem";
  c.Codec = testing::CoreJSONCodec();
  auto b = Create(c);
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  auto got = runtime::MakeObject(api::ConfigMap{});
  auto [ctx, cancel] = ::unicorv::server::endpoints::request::WithTimeout(Context(), std::chrono::seconds(5));
  // The proxy refuses the tunnel, so the read has to fail; success would mean the request went
  // some other way.
  EXPECT_TRUE(b->Storage->Get(ctx, "configmaps/ns/x", "", got, false)) << "a refused tunnel reached a store";
  std::vector<std::string> asked = proxy.FirstLines();
  // Without this check the loop below would pass on an empty list, with the proxy never asked.
  ASSERT_FALSE(asked.empty());
  // The client may try more than once, and each attempt has to name the store's host and port.
  for (const std::string& a : asked) EXPECT_EQ(a, "CONNECT store.example:2379 HTTP/1.1");
  b->Destroy();

  // The embedded store's loopback URL is never sent to the proxy.
  size_t before = proxy.FirstLines().size();
  auto direct = NewTransportForHoard2("", "", "");
  ASSERT_TRUE(direct.ok());
  (void)(*direct)->Open("http://127.0.0.1:1/v2/keys", base::http::Request{base::http::bh::verb::get, "/", 11}, {});
  // The outcome of the request itself does not matter; an unchanged count shows that it did not go
  // to the proxy.
  EXPECT_EQ(proxy.FirstLines().size(), before);
}

TEST(TLSTest, PlainEndpointRules) {
  EXPECT_TRUE(CheckPlainEndpoints({"http://localhost:2379", "http://[::1]:1", "unix://sock", "127.0.0.1:5"}, false).ok());
  EXPECT_TRUE(CheckPlainEndpoints({"https://10.0.0.1:2379"}, false).ok());
  // An endpoint without a scheme follows the TLS setting, so with TLS on it is not plain.
  EXPECT_TRUE(CheckPlainEndpoints({"10.0.0.1:2379"}, true).ok());
  // An explicit http scheme stays plain even when TLS files are configured.
  EXPECT_FALSE(CheckPlainEndpoints({"http://10.0.0.1:2379"}, true).ok());
  auto none = ClientTLS("", "", "");
  ASSERT_TRUE(none.ok());
  // No files is a success holding no value, which callers can tell from an error.
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace unicorv::server::storage::storagebackend
