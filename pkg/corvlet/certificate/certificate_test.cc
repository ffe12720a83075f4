#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_umask.h"
#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"
#include "client/util/cert/cert.h"
#include "client/util/cert/pem.h"
#include "pkg/corvlet/certificate/manager.h"
#include "pkg/corvlet/certificate/store.h"

namespace unicorv::pkg::corvlet::certificate {
namespace {

namespace fs = std::filesystem;
namespace watch = ::unicorv::machinery::watch;
using Clock = std::chrono::system_clock;

using base::testing::TempDir;

client::util::cert::CertKeyPEM Pair() {
  auto p = client::util::cert::GenerateSelfSignedCertKey("node1", {}, {});
  EXPECT_TRUE(p.ok());
  return *p;
}

std::vector<std::string> PairFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("corvlet-client-2")) out.push_back(n);
  }
  return out;
}

TEST(CorvletCertStore, FallbacksUpdatesAndPruning) {
  TempDir d{"corvlet-cert"};
  auto store = NewFileStore("corvlet-client", d.path(), d.path(), "", "");
  ASSERT_TRUE(store.ok());
  auto none = (*store)->Current();
  ASSERT_TRUE(base::Is(none.status(), kNoCertKey));
  EXPECT_EQ(none.status().message(),
            "no cert/key files read at \"" + d / "corvlet-client-current.pem" + "\", (\"\", \"\") or (\"" + d.path() +
                "\", \"" + d.path() + "\")");
  // The files named after the prefix are the second fallback.
  auto a = Pair();
  std::ofstream(d / "corvlet-client.crt") << a.cert;
  std::ofstream(d / "corvlet-client.key") << a.key;
  auto got = (*store)->Current();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_LT(got->not_before, got->not_after);
  // Each update writes a time-stamped pair and selects it; two are kept.
  auto t = Clock::now();
  int step = 0;
  auto stamped =
      NewFileStore("corvlet-client", d.path(), d.path(), "", "", [&] { return t + std::chrono::seconds(step); });
  ASSERT_TRUE(stamped.ok());
  std::vector<client::util::cert::CertKeyPEM> pairs;
  for (step = 0; step < 3; ++step) {
    pairs.push_back(Pair());
    auto u = (*stamped)->Update(pairs.back().cert, pairs.back().key);
    ASSERT_TRUE(u.ok()) << u.status().message();
  }
  EXPECT_EQ(PairFiles(d.path()).size(), 2u);
  EXPECT_TRUE(fs::is_symlink(d / "corvlet-client-current.pem"));
  auto current = (*stamped)->Current();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->cert_pem, pairs.back().cert);
}

// A directory the store makes is 0755; one already there keeps its mode.
TEST(CorvletCertStore, UpdateLeavesAnExistingDirectorysMode) {
  TempDir d{"corvlet-cert"};
  fs::create_directory(d / "kept");
  fs::permissions(d / "kept", fs::perms(0700));
  for (auto [dir, want] : {std::pair{d / "kept", 0700}, std::pair{d / "made", 0755}}) {
    SCOPED_TRACE(dir);
    auto s = NewFileStore("p", dir, dir, "", "");
    ASSERT_TRUE(s.ok());
    auto p = Pair();
    auto u = (*s)->Update(p.cert, p.key);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_EQ(static_cast<int>(fs::status(dir).permissions() & fs::perms::all), want);
  }
}

// Missing parents are made 0755 too, whatever the creation mask would let
// through.
TEST(CorvletCertStore, UpdateMakesMissingParents0755) {
  TempDir d{"corvlet-cert"};
  base::testing::ScopedUmask open_mask(0);
  auto s = NewFileStore("p", d / "a/b", d / "a/b", "", "");
  ASSERT_TRUE(s.ok());
  auto p = Pair();
  auto u = (*s)->Update(p.cert, p.key);
  ASSERT_TRUE(u.ok()) << u.status().message();
  for (const std::string dir : {d / "a", d / "a/b"}) {
    EXPECT_EQ(static_cast<int>(fs::status(dir).permissions() & fs::perms::all), 0755) << dir;
  }
}

TEST(CorvletCertStore, BrokenStates) {
  TempDir d{"corvlet-cert"};
  // A pair file with one block.
  std::ofstream(d / "one.pem") << Pair().cert;
  fs::create_symlink(d / "one.pem", d / "p-current.pem");
  auto s = NewFileStore("p", d.path(), d.path(), "", "");
  ASSERT_TRUE(s.ok());
  auto got = (*s)->Current();
  EXPECT_EQ(got.status().message(),
            "could not decode the second block from \"" + d / "p-current.pem" + "\" from expected PEM format");
  // A dangling link counts as absent.
  fs::remove(d / "one.pem");
  EXPECT_TRUE(base::Is((*s)->Current().status(), kNoCertKey));
  // A regular file where the link should be blocks updates.
  fs::remove(d / "p-current.pem");
  std::ofstream(d / "p-current.pem") << "x";
  auto p = Pair();
  auto u = (*s)->Update(p.cert, p.key);
  EXPECT_EQ(u.status().message(), "expected \"" + d / "p-current.pem" + "\" to be a symlink but it is a file.");
}

// Data without a PEM block is refused before anything is selected.
TEST(CorvletCertStore, UpdateRefusesDataWithoutABlock) {
  TempDir d{"corvlet-cert"};
  auto s = NewFileStore("p", d.path(), d.path(), "", "");
  ASSERT_TRUE(s.ok());
  auto p = Pair();
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"no armour here", p.key, "invalid certificate data"},
      {"", p.key, "invalid certificate data"},
      {p.cert, "no armour here", "invalid key data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ((*s)->Update(c.cert, c.key).status().message(), c.want);
    EXPECT_FALSE(fs::exists(d / "p-current.pem"));
    EXPECT_TRUE(base::Is((*s)->Current().status(), kNoCertKey));
  }
}

// `pem` (one block in the standard form) with its base64 in lines of 76
// and "\r\n" line ends, as other tools write it.
std::string Rewrapped(const std::string& pem) {
  std::istringstream in(pem);
  std::string line, begin, end, b64;
  while (std::getline(in, line)) {
    if (line.starts_with("-----BEGIN")) {
      begin = line;
    } else if (line.starts_with("-----END")) {
      end = line;
    } else {
      b64 += line;
    }
  }
  std::string out = begin + "\r\n";
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out + end + "\r\n";
}

// The pair files are what operators and tools read: named by the local
// time of the update, 0600, the first certificate then the key in the
// standard PEM form, selected by the link; an update in the same second
// rewrites the same file.
TEST(CorvletCertStore, UpdateWritesTheLayoutToolsRead) {
  TempDir d{"corvlet-cert"};
  const auto at = Clock::from_time_t(1700000000);
  auto s = NewFileStore("p", d.path(), d.path(), "", "", [&] { return at; });
  ASSERT_TRUE(s.ok());
  std::time_t t = Clock::to_time_t(at);
  struct tm tm {};
  localtime_r(&t, &tm);
  const std::string name = fmt::format("p-{:04}-{:02}-{:02}-{:02}-{:02}-{:02}.pem", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto a = Pair(), b = Pair(), ca = Pair();
  struct Case {
    const char* what;
    std::string cert, key;
    const client::util::cert::CertKeyPEM& written;
  } cases[] = {
      {"a chain, other line lengths and ends", Rewrapped(a.cert) + Rewrapped(ca.cert), Rewrapped(a.key), a},
      {"another pair in the same second", b.cert, b.key, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = (*s)->Update(c.cert, c.key);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_EQ(u->cert_pem, c.written.cert);
    std::ifstream in(d / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.written.cert + c.written.key);
    EXPECT_EQ(static_cast<int>(fs::status(d / name).permissions() & fs::perms::all), 0600);
    EXPECT_EQ(fs::read_symlink(d / "p-current.pem"), fs::path(d / name));
  }
}

// A pair file that cannot be written names the file and leaves the pair
// in use selected.
TEST(CorvletCertStore, AnUnwritablePairFileKeepsTheSelection) {
  TempDir d{"corvlet-cert"};
  int second = 0;
  auto s = NewFileStore("p", d.path(), d.path(), "", "", [&] { return Clock::from_time_t(1700000000 + second); });
  ASSERT_TRUE(s.ok());
  auto a = Pair();
  ASSERT_TRUE((*s)->Update(a.cert, a.key).ok());
  const auto selected = fs::read_symlink(d / "p-current.pem");
  second = 1;
  std::time_t t = 1700000001;
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
  const std::string blocked = d / (std::string("p-") + stamp + ".pem");
  fs::create_directory(blocked);  // a directory where the new pair file goes
  auto b = Pair();
  auto u = (*s)->Update(b.cert, b.key);
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(std::string(u.status().message()).starts_with("could not open \"" + blocked + "\": "))
      << u.status().message();
  EXPECT_EQ(fs::read_symlink(d / "p-current.pem"), selected);
}

TEST(CorvletCertStore, FinishesAnInterruptedSwitch) {
  TempDir d{"corvlet-cert"};
  auto p = Pair();
  std::ofstream(d / "p-2020-01-01-00-00-00.pem") << p.cert << p.key;
  fs::create_symlink(d / "p-2020-01-01-00-00-00.pem", d / "p-updated.pem");
  auto s = NewFileStore("p", d.path(), d.path(), "", "");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(fs::is_symlink(d / "p-current.pem"));
  EXPECT_FALSE(fs::exists(d / "p-updated.pem"));
  EXPECT_TRUE((*s)->Current().ok());
}

class FixedStore final : public Store {
 public:
  explicit FixedStore(std::optional<TLSCertificate> c) : c_(std::move(c)) {}
  base::Result<TLSCertificate> Current() override {
    if (!c_) return base::Status(kNoCertKey, "none");
    return *c_;
  }
  base::Result<TLSCertificate> Update(const std::string& cert, const std::string& key) override {
    UNICORV_ASSIGN_OR_RETURN(TLSCertificate c, ParsePair(cert, key));
    c_ = c;
    return c;
  }

 private:
  std::optional<TLSCertificate> c_;
};

TEST(CorvletCertManager, DeadlineBetween70And90Percent) {
  TLSCertificate c;
  c.not_before = Clock::time_point(std::chrono::hours(1000));
  c.not_after = c.not_before + std::chrono::hours(100);
  auto m = Manager::New({.CertificateStore = std::make_shared<FixedStore>(c)});
  ASSERT_TRUE(m.ok());
  for (int i = 0; i < 200; ++i) {
    auto d = (*m)->NextRotationDeadline();
    EXPECT_GE(d, c.not_before + std::chrono::hours(70));
    EXPECT_LT(d, c.not_before + std::chrono::hours(90));
  }
}

// Signing requests answered by the test through the watch it hands out.
class FakeCSRs final : public CSRClient {
 public:
  class Chan final : public watch::Interface {
   public:
    watch::Queue<watch::Event>& ResultChan() override { return q; }
    void Stop() override { q.Close(); }
    watch::Queue<watch::Event> q{100};
  };
  std::pair<certapi::CertificateSigningRequest, Error> Create(const certapi::CertificateSigningRequest& csr) override {
    base::MutexLock lock(mu);
    ++creations;
    cv.NotifyAll();
    if (refusals > 0) {
      --refusals;
      return {{}, Error(base::Unavailable("refused"))};
    }
    last = csr;
    last.ObjectMeta.Name = "csr-1";
    last.ObjectMeta.UID = "uid-1";
    return {last, {}};
  }
  std::pair<std::shared_ptr<watch::Interface>, Error> Watch(const machinery::apis::meta::v1::ListOptions& o) override {
    base::MutexLock lock(mu);
    field_selector = o.FieldSelector;
    w = std::make_shared<Chan>();
    cv.NotifyAll();
    return {w, {}};
  }
  // Waits for the request's watch, then sends the request as decided.
  void Answer(std::function<void(certapi::CertificateSigningRequest&)> decide, std::string uid = "uid-1") {
    std::shared_ptr<Chan> ch;
    certapi::CertificateSigningRequest csr;
    {
      base::MutexLock lock(mu);
      ASSERT_TRUE(cv.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(mu) { return w != nullptr; }))
          << "no signing request came";
      ch = w;
      csr = last;
    }
    csr.ObjectMeta.UID = uid;
    decide(csr);
    ch->q.Put({std::string(watch::kModified), machinery::runtime::MakeObject(csr)});
  }
  base::Mutex mu;
  base::CondVar cv;
  certapi::CertificateSigningRequest last GUARDED_BY(mu);
  std::string field_selector GUARDED_BY(mu);
  std::shared_ptr<Chan> w GUARDED_BY(mu);
  // Creations refused before the first one taken, and all asked for.
  int refusals GUARDED_BY(mu) = 0;
  size_t creations GUARDED_BY(mu) = 0;
};

// A certificate for the request's key from a CA of the test's.
std::string Issue(const certapi::CertificateSigningRequest& csr) {
  BIO* bio = BIO_new_mem_buf(csr.Spec.Request.data.data(), static_cast<int>(csr.Spec.Request.data.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  auto ca_key = base::tls::NewECKey("P-256");
  base::tls::CertRequest ca_req{.common_name = "test-ca", .is_ca = true};
  auto ca = base::tls::MakeCert(ca_req, ca_key->get());
  base::tls::CertRequest leaf{.common_name = "system:node:node1", .ext_key_usage = "clientAuth"};
  auto cert = base::tls::MakeCert(leaf, pub, ca->get(), ca_key->get());
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return *base::tls::CertPEM(cert->get());
}

// Every attempt has a key of its own: an EC key in SEC 1 form whose request
// carries the template's subject and is signed by it.
TEST(CorvletCertManager, GenerateCSRMakesAFreshSignedRequest) {
  client::util::cert::CertificateRequest tmpl{
      .Subject = {.CommonName = "system:node:node1", .Organization = {"system:nodes"}}};
  auto a = GenerateCSR(tmpl), b = GenerateCSR(tmpl);
  ASSERT_TRUE(a.ok()) << a.status().message();
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_NE(a->second, b->second);
  const auto& [csr_pem, key_pem] = *a;
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key_pem;
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr) << csr_pem;
  char subject[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
  EXPECT_EQ(std::string(subject), "/O=system:nodes/CN=system:node:node1");
  auto key = client::util::cert::ParsePrivateKeyPEM(key_pem);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  X509_REQ_free(req);
}

TEST(CorvletCertManager, StartDoesNotWaitAndRotationTakesTheSignedPair) {
  TempDir d{"corvlet-cert"};
  auto store = NewFileStore("corvlet-client", d.path(), d.path(), "", "");
  ASSERT_TRUE(store.ok());
  auto csrs = std::make_shared<FakeCSRs>();
  Config c{.Template = {.Subject = {.CommonName = "system:node:node1", .Organization = {"system:nodes"}}},
           .Usages = {"digital signature", "key encipherment", "client auth"},
           .CertificateStore = std::shared_ptr<Store>(std::move(*store))};
  auto m = Manager::New(std::move(c));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)->Current().has_value());
  ASSERT_TRUE((*m)->SetCertificateSigningRequestClient(csrs).ok());
  EXPECT_FALSE((*m)->SetCertificateSigningRequestClient(csrs).ok());
  std::stop_source stop;
  (*m)->Start(stop.get_token());  // returns with the request still unanswered
  EXPECT_FALSE((*m)->Current().has_value());
  // An event of another object of that name changes nothing; the approval does.
  csrs->Answer([](auto&) {}, "someone-else");
  csrs->Answer([](certapi::CertificateSigningRequest& r) {
    r.Status.Conditions.push_back({.Type = "Approved"});
    r.Status.Certificate = machinery::reflect::Bytes(Issue(r));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(*m)->Current()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the signed pair was never taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    base::MutexLock lock(csrs->mu);
    EXPECT_EQ(csrs->field_selector, "metadata.name=csr-1");
    EXPECT_EQ(csrs->last.ObjectMeta.GenerateName, "csr-");
  }
  EXPECT_TRUE(fs::is_symlink(d / "corvlet-client-current.pem"));
  stop.request_stop();
}

// A client once set stays: a second one is refused, and the signing
// requests keep going to the first.
TEST(CorvletCertManager, ASecondSigningRequestClientIsRefused) {
  TempDir d{"corvlet-cert"};
  auto store = NewFileStore("p", d.path(), d.path(), "", "");
  ASSERT_TRUE(store.ok());
  auto m = Manager::New({.CertificateStore = std::shared_ptr<Store>(std::move(*store))});
  ASSERT_TRUE(m.ok());
  auto first = std::make_shared<FakeCSRs>(), second = std::make_shared<FakeCSRs>();
  ASSERT_TRUE((*m)->SetCertificateSigningRequestClient(first).ok());
  base::Status again = (*m)->SetCertificateSigningRequestClient(second);
  EXPECT_EQ(again.message(), "CertificateSigningRequestClient is already set.");
  bool rotated = false;
  {
    std::jthread rotation([&](std::stop_token stop) { rotated = (*m)->RotateCerts(stop); });
    first->Answer([](certapi::CertificateSigningRequest& r) {
      r.Status.Conditions.push_back({.Type = "Approved"});
      r.Status.Certificate = machinery::reflect::Bytes(Issue(r));
    });
  }
  EXPECT_TRUE(rotated);
  base::MutexLock lock(second->mu);
  EXPECT_EQ(second->creations, 0u);
}

// The starting pair is the store's; without one a bootstrap pair given, which
// is rotated at once; else none. A store that fails otherwise fails the
// manager.
TEST(CorvletCertManager, StartsFromTheStoreElseTheBootstrapPair) {
  TempDir d{"corvlet-cert"};
  auto held = Pair(), boot = Pair();
  std::ofstream(d / "held.crt") << held.cert;
  std::ofstream(d / "held.key") << held.key;
  fs::create_directory(d / "broken");
  std::ofstream(d / "broken/one.pem") << held.cert;
  fs::create_symlink(d / "broken/one.pem", d / "broken/p-current.pem");
  struct Case {
    std::string dir, cert_file, key_file;
    bool bootstrap;
    std::string want;  // the current certificate; "" none; "fails"
  } cases[] = {
      {d / "held-store", d / "held.crt", d / "held.key", true, held.cert},
      {d / "boot-store", "", "", true, boot.cert},
      {d / "empty-store", "", "", false, ""},
      {d / "broken", "", "", true, "fails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto store = NewFileStore("p", c.dir, c.dir, c.cert_file, c.key_file);
    ASSERT_TRUE(store.ok()) << store.status().message();
    Config config{.CertificateStore = std::shared_ptr<Store>(std::move(*store))};
    if (c.bootstrap) {
      config.BootstrapCertificatePEM = boot.cert;
      config.BootstrapKeyPEM = boot.key;
    }
    auto m = Manager::New(std::move(config));
    if (c.want == "fails") {
      EXPECT_FALSE(m.ok());
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.status().message();
    auto current = (*m)->Current();
    EXPECT_EQ(current ? current->cert_pem : "", c.want);
  }
  // A bootstrap pair valid for long is replaced at the start all the same.
  auto store = NewFileStore("p", d / "rotated", d / "rotated", "", "");
  ASSERT_TRUE(store.ok());
  auto m = Manager::New({.CertificateStore = std::shared_ptr<Store>(std::move(*store)),
                         .BootstrapCertificatePEM = boot.cert,
                         .BootstrapKeyPEM = boot.key});
  ASSERT_TRUE(m.ok());
  auto csrs = std::make_shared<FakeCSRs>();
  ASSERT_TRUE((*m)->SetCertificateSigningRequestClient(csrs).ok());
  std::stop_source stop;
  (*m)->Start(stop.get_token());
  csrs->Answer([](certapi::CertificateSigningRequest& r) {
    r.Status.Conditions.push_back({.Type = "Approved"});
    r.Status.Certificate = machinery::reflect::Bytes(Issue(r));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*m)->Current()->cert_pem == boot.cert) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bootstrap pair was kept";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::is_symlink(d / "rotated/p-current.pem"));
  stop.request_stop();
}

// Only a pair the store already holds spares the first rotation.
TEST(CorvletCertManager, StartingCertificateForcesARotationUnlessStored) {
  TempDir d{"corvlet-cert"};
  auto held = Pair(), boot = Pair();
  std::ofstream(d / "held.crt") << held.cert;
  std::ofstream(d / "held.key") << held.key;
  struct Case {
    std::string name, cert_file, key_file;
    std::optional<std::string> boot_cert, boot_key;
    std::string want;  // the starting certificate; "" none
    bool force;
  } cases[] = {
      {"stored", d / "held.crt", d / "held.key", boot.cert, boot.key, held.cert, false},
      {"bootstrap", "", "", boot.cert, boot.key, boot.cert, true},
      {"bootstrap key missing", "", "", boot.cert, std::nullopt, "", true},
      {"nothing", "", "", std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewFileStore("p", d / c.name, d / c.name, c.cert_file, c.key_file);
    ASSERT_TRUE(store.ok()) << store.status().message();
    auto start = GetCurrentCertificateOrBootstrap(**store, c.boot_cert, c.boot_key);
    ASSERT_TRUE(start.ok()) << start.status().message();
    EXPECT_EQ(start->cert ? start->cert->cert_pem : "", c.want);
    EXPECT_EQ(start->force_rotation, c.force);
  }
  // The bootstrap pair is not written to the store.
  EXPECT_FALSE(fs::exists(d / "bootstrap/p-current.pem"));
}

// Failed attempts are retried 2, 4, ... 64 s apart (each up to a tenth
// longer), then every 128 s until one succeeds.
TEST(CorvletCertManager, FailedRotationsBackOffThenRetryEvery128Seconds) {
  TempDir d{"corvlet-cert"};
  auto store = NewFileStore("corvlet-client", d.path(), d.path(), "", "");
  ASSERT_TRUE(store.ok());
  base::clock::FakeClock clock;
  auto csrs = std::make_shared<FakeCSRs>();
  {
    base::MutexLock lock(csrs->mu);
    csrs->refusals = 9;  // seven in the back-off, two on the 128 s ticks
  }
  auto m = Manager::New({.CertificateSigningRequestClient = csrs,
                         .CertificateStore = std::shared_ptr<Store>(std::move(*store)),
                         .Clock = &clock});
  ASSERT_TRUE(m.ok());
  base::testing::LogCapture log;
  std::stop_source stop;
  (*m)->Start(stop.get_token());
  // Each pause is at least its length and at most a tenth longer (the 128 s
  // ones exactly): the clock is moved to just before the shortest end, then
  // to the longest.
  struct Gap {
    double least, most;
  } gaps[] = {{2, 2.2}, {4, 4.4}, {8, 8.8}, {16, 17.6}, {32, 35.2}, {64, 70.4}, {128, 128}, {128, 128}, {128, 128}};
  auto created = [&] {
    base::MutexLock lock(csrs->mu);
    return csrs->creations;
  };
  auto wait_created = [&](size_t n) {
    base::MutexLock lock(csrs->mu);
    return csrs->cv.WaitFor(lock, std::chrono::seconds(30),
                            [&]() REQUIRES(csrs->mu) { return csrs->creations >= n; });
  };
  // False once a request is being watched (no pause comes then) or after
  // 30 s.
  auto wait_pausing = [&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (clock.Waiters() == 0) {
      base::MutexLock lock(csrs->mu);
      if (csrs->w || std::chrono::steady_clock::now() > end) return false;
      csrs->cv.WaitFor(lock, std::chrono::milliseconds(10), [&]() REQUIRES(csrs->mu) { return csrs->w != nullptr; });
    }
    return true;
  };
  ASSERT_TRUE(wait_created(1)) << "no first attempt";
  for (size_t k = 1; k <= std::size(gaps); ++k) {
    SCOPED_TRACE(k);
    const auto& g = gaps[k - 1];
    ASSERT_TRUE(wait_pausing()) << "no pause before attempt " << k + 1;
    auto secs = [](double s) {
      return std::chrono::duration_cast<base::clock::Duration>(std::chrono::duration<double>(s));
    };
    clock.Step(secs(g.least - 0.001));
    // Woken: no longer waiting, or (waiting again) after its attempt.
    const bool early = clock.Waiters() == 0 || created() > k;
    EXPECT_FALSE(early) << "attempt " << k + 1 << " before " << g.least << " s";
    clock.Step(secs(g.most - g.least + 0.002));
    ASSERT_TRUE(wait_created(k + 1)) << "no attempt " << k + 1 << " by " << g.most << " s";
  }
  csrs->Answer([](certapi::CertificateSigningRequest& r) {
    r.Status.Conditions.push_back({.Type = "Approved"});
    r.Status.Certificate = machinery::reflect::Bytes(Issue(r));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(*m)->Current()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the signed pair was never taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  EXPECT_EQ(created(), std::size(gaps) + 1);
  EXPECT_TRUE(log.Has("Reached backoff limit, still unable to rotate certs: timed out waiting for the condition"));
}

// The request ends with the first "Denied" condition or an approval that
// carries a certificate; events of other kinds or of another object, and an
// approval still without a certificate, leave it waiting for the watch's end.
TEST(CorvletCertManager, RequestEndsOnDenialOrSignedCertificateElseWithTheWatch) {
  struct Event {
    std::string_view type;
    std::string uid;
    std::vector<std::string> conditions;  // types, in order
    std::string cert;
  };
  const std::string ok = "signed";
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::string want;  // the certificate, else the error
  } cases[] = {
      {"denied first", {{watch::kModified, "uid-1", {"Denied", "Approved"}, ok}},
       "certificate signing request is not approved, reason: NotAllowed, message: no"},
      {"approved with a certificate", {{watch::kAdded, "uid-1", {"Approved"}, ok}}, ok},
      {"approved, signed later",
       {{watch::kModified, "uid-1", {"Approved"}, ""}, {watch::kModified, "uid-1", {"Approved"}, ok}}, ok},
      {"approved, never signed", {{watch::kModified, "uid-1", {"Approved"}, ""}}, "watch channel closed"},
      {"another object of the name", {{watch::kModified, "uid-2", {"Approved"}, ok}}, "watch channel closed"},
      {"a deletion", {{watch::kDeleted, "uid-1", {"Approved"}, ok}}, "watch channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCSRs csrs;
    std::thread answer([&] {
      std::shared_ptr<FakeCSRs::Chan> ch;
      certapi::CertificateSigningRequest made;
      {
        base::MutexLock lock(csrs.mu);
        ASSERT_TRUE(
            csrs.cv.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(csrs.mu) { return csrs.w != nullptr; }));
        ch = csrs.w;
        made = csrs.last;
      }
      for (const auto& e : c.events) {
        auto r = made;
        r.ObjectMeta.UID = e.uid;
        for (const auto& t : e.conditions) {
          r.Status.Conditions.push_back({.Type = t, .Reason = "NotAllowed", .Message = "no"});
        }
        r.Status.Certificate = machinery::reflect::Bytes(e.cert);
        ch->q.Put({std::string(e.type), machinery::runtime::MakeObject(r)});
      }
      ch->q.Close();
    });
    auto got = RequestCertificate(csrs, "pem", {"client auth"}, {});
    answer.join();
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::certificate
