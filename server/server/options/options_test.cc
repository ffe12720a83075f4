/*
 * Tests the option records that stand between command line flags and the server's Config. A record
 * gets its defaults, may be changed through the flags added from it, is validated or completed,
 * and is then applied to a Config whose fields the tests inspect. The serving tests generate real
 * certificate pairs in a directory of their own, since applying those options loads and parses the
 * files. Many tests also check that a refused record leaves the Config without the part it would
 * have set.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/tls/pem.h"
#include "client/util/cert/cert.h"
#include "server/server/options/admission_audit.h"
#include "server/server/options/run.h"
#include "server/util/feature/feature_gate.h"
#include "server/server/options/serving.h"
#include "server/server/options/storage.h"

namespace unicorv::server::server::options {
namespace {

// Gives each test an empty directory for certificates and keys, removed again afterwards.
class ServingOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("serving-options-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since an existing
    // pair would be picked up instead of generated.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& f) const { return (dir_ / f).string(); }
  std::filesystem::path dir_;
};

// Each flag writes the record it was added from, a copy's own list too:
// the first --tls-sni-cert-key replaces the list, later ones append.
TEST(SecureServingOptionsFlags, SNICertKeysOfTheRecordTheFlagsWereAddedFrom) {
  SecureServingOptions original;
  original.SNICertKeys = {{{"default.example"}, "default.crt", "default.key"}};
  SecureServingOptions copy = original;
  util::flag::FlagSet fs;
  // The flags are added from the copy, so setting them must change the copy's members and leave
  // the original alone.
  copy.AddFlags(fs);
  EXPECT_EQ(fs.Lookup("secure-port")->default_value, "6443");
  EXPECT_EQ(fs.Lookup("cert-dir")->default_value, "/var/run/corvane");
  // The value is "cert,key", optionally followed by a colon and the names to serve the pair for;
  // the next call leaves the names out.
  ASSERT_TRUE(fs.Set("tls-sni-cert-key", "a.crt,a.key:a.example").ok());
  ASSERT_TRUE(fs.Set("tls-sni-cert-key", "b.crt,b.key").ok());
  ASSERT_TRUE(fs.Set("bind-address", "10.0.0.9").ok());
  ASSERT_EQ(copy.SNICertKeys.size(), 2u);
  EXPECT_EQ(copy.SNICertKeys[0].CertFile, "a.crt");
  EXPECT_EQ(copy.SNICertKeys[0].Names, std::vector<std::string>{"a.example"});
  EXPECT_EQ(copy.SNICertKeys[1].KeyFile, "b.key");
  EXPECT_EQ(copy.BindAddress, "10.0.0.9");
  ASSERT_EQ(original.SNICertKeys.size(), 1u) << "the record copied from is left alone";
  EXPECT_EQ(original.SNICertKeys[0].CertFile, "default.crt");
  EXPECT_EQ(original.BindAddress, "0.0.0.0");
}

TEST_F(ServingOptionsTest, ValidateChecksThePortRange) {
  SecureServingOptions o;
  // Both ends of the range are valid, and 0 is allowed because it turns the secure port off.
  for (int port : {0, 1, 65535}) {
    o.BindPort = port;
    EXPECT_TRUE(o.Validate().empty()) << port;
  }
  for (int port : {-1, 65536}) {
    o.BindPort = port;
    auto errs = o.Validate();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].message(), "--secure-port " + std::to_string(port) +
                                     " must be between 0 and 65535, inclusive. 0 for turning off secure port.");
  }
  // The bind address is an IP address or empty (every interface); a typo
  // is refused, not taken as absent and replaced by the host's address.
  o.BindPort = 6443;
  for (const char* ok : {"", "0.0.0.0", "10.0.0.7", "::1"}) {
    o.BindAddress = ok;
    EXPECT_TRUE(o.Validate().empty()) << ok;
  }
  // Looks like an address, but its last part is above 255.
  o.BindAddress = "10.0.0.300";
  auto errs = o.Validate();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "bind address: invalid IP address: 10.0.0.300");
  // The same refusal has to come from the path that derives the external address, not only from
  // Validate.
  EXPECT_EQ(o.DefaultExternalAddress().status().message(), "bind address: invalid IP address: 10.0.0.300");
  ServerRunOptions run;
  auto st = run.DefaultAdvertiseAddress(&o);
  EXPECT_TRUE(st.message().starts_with("Unable to find suitable network address.error='bind address: invalid IP "
                                       "address: 10.0.0.300'."))
      << st.message();
  // A failed default leaves the advertise address unset instead of filling in a guess.
  EXPECT_EQ(run.AdvertiseAddress, "");
}

TEST_F(ServingOptionsTest, SelfSignedPairIsMadeOnceAndAHalfPairIsAnError) {
  SecureServingOptions o;
  o.ServerCert.CertDirectory = Path("certs");
  ASSERT_TRUE(o.MaybeDefaultWithSelfSignedCerts("127.0.0.1", {}, {}).ok());
  EXPECT_EQ(o.ServerCert.CertKey.CertFile, Path("certs/apiserver.crt"));
  auto first = base::ReadFile(o.ServerCert.CertKey.CertFile);
  ASSERT_TRUE(first.ok());
  SecureServingOptions again;
  again.ServerCert.CertDirectory = Path("certs");
  ASSERT_TRUE(again.MaybeDefaultWithSelfSignedCerts("127.0.0.1", {}, {}).ok());
  // Equal bytes show that the second record reused the files; a newly generated pair would have
  // another key and so another certificate.
  EXPECT_EQ(*base::ReadFile(again.ServerCert.CertKey.CertFile), *first);

  // Leaves the key without its certificate. Such a half pair has to be reported, not completed or
  // replaced.
  std::filesystem::remove(Path("certs/apiserver.crt"));
  SecureServingOptions half;
  half.ServerCert.CertDirectory = Path("certs");
  EXPECT_FALSE(half.MaybeDefaultWithSelfSignedCerts("127.0.0.1", {}, {}).ok());

  SecureServingOptions off;
  // With the port turned off no certificate is needed, so the call succeeds and sets no file
  // names.
  off.BindPort = 0;
  off.ServerCert.CertDirectory = Path("none");
  ASSERT_TRUE(off.MaybeDefaultWithSelfSignedCerts("127.0.0.1", {}, {}).ok());
  EXPECT_TRUE(off.ServerCert.CertKey.CertFile.empty());
}

// The generated pair names what the listener is reached by: "localhost"
// beside the public address when every interface is bound (0.0.0.0, or a
// blank address, which means the same), the bound address itself otherwise.
TEST_F(ServingOptionsTest, SelfSignedPairNamesTheBoundAddress) {
  struct Case {
    const char* bind;
    bool localhost;
    const char* ip;  // an address the pair must name, beside the public one
  } cases[] = {{"0.0.0.0", true, nullptr}, {"", true, nullptr}, {"10.0.0.7", false, "10.0.0.7"}};
  for (const Case& c : cases) {
    SecureServingOptions o;
    o.BindAddress = c.bind;
    // Each case gets its own directory, because a pair found on disk is reused and would carry the
    // names of the previous case. The blank address needs a substitute name.
    o.ServerCert.CertDirectory = Path(std::string("certs-") + (c.bind[0] ? c.bind : "blank"));
    auto st = o.MaybeDefaultWithSelfSignedCerts("192.0.2.1", {}, {});
    ASSERT_TRUE(st.ok()) << c.bind << ": " << st.message();
    auto pem = base::ReadFile(o.ServerCert.CertKey.CertFile);
    ASSERT_TRUE(pem.ok()) << c.bind;
    auto certs = base::tls::ParseCertsPEM(*pem);
    ASSERT_TRUE(certs.ok() && certs->size() == 1) << c.bind;
    // Borrowed from certs, which must stay alive while x is used.
    X509* x = (*certs)[0].get();
    EXPECT_EQ(X509_check_ip_asc(x, "192.0.2.1", 0), 1) << c.bind;
    // X509_check_host returns 1 for a match, 0 for none and a negative number on error, so
    // comparing with 1 keeps an error from counting as a match.
    EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr) == 1, c.localhost) << c.bind;
    if (c.ip) EXPECT_EQ(X509_check_ip_asc(x, c.ip, 0), 1) << c.bind;
  }
}

// Follows one record into the Config: the listening address, the SNI certificates and the client
// with which the server calls itself. It also covers the two cases in which nothing may be set, a
// port of 0 and a pair that cannot be loaded.
TEST_F(ServingOptionsTest, ApplyToBuildsServingInfoAndTheLoopbackClient) {
  auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {});
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("s.crt"), pair->cert, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("s.key"), pair->key, 0600).ok());

  Config off;
  SecureServingOptions none;
  // Port 0 is not an error: applying succeeds and leaves both the serving part and the loopback
  // client null.
  none.BindPort = 0;
  ASSERT_TRUE(none.ApplyTo(off).ok());
  EXPECT_EQ(off.SecureServing, nullptr);
  EXPECT_EQ(off.LoopbackClientConfig, nullptr);

  SecureServingOptions o;
  o.BindAddress = "127.0.0.1";
  o.BindPort = 7443;
  // The same files serve as main and SNI pair; only where they end up matters here.
  o.ServerCert.CertKey = {Path("s.crt"), Path("s.key")};
  o.SNICertKeys = {{{"a.example"}, Path("s.crt"), Path("s.key")}};
  Config c;
  ASSERT_TRUE(o.ApplyTo(c).ok());
  ASSERT_NE(c.SecureServing, nullptr);
  EXPECT_EQ(c.SecureServing->BindAddress, "127.0.0.1:7443");
  EXPECT_EQ(c.ReadWritePort, 7443);
  // One pair was configured, the other is added for the loopback client and comes after it.
  ASSERT_EQ(c.SecureServing->SNICerts.size(), 2u);
  EXPECT_EQ(c.SecureServing->SNICerts[0].Names, (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(c.SecureServing->SNICerts[1].Names, (std::vector<std::string>{"apiserver-loopback-client"}));
  ASSERT_NE(c.LoopbackClientConfig, nullptr);
  EXPECT_EQ(c.LoopbackClientConfig->Host, "https://127.0.0.1:7443");
  // This name selects the added SNI certificate, so the loopback client is not served the main
  // one.
  EXPECT_EQ(c.LoopbackClientConfig->ServerName, "apiserver-loopback-client");
  EXPECT_EQ(c.LoopbackClientConfig->BearerToken.size(), 36u);
  // The client trusts exactly the certificate served under its ServerName, so it does not depend
  // on who issued the main one.
  EXPECT_EQ(c.LoopbackClientConfig->CAData, c.SecureServing->SNICerts[1].Pair.CertPEM);

  // Keeps the valid pairs and appends one whose files do not exist, so a single bad entry must
  // fail the whole call.
  SecureServingOptions bad = o;
  bad.SNICertKeys.push_back({{}, Path("missing.crt"), Path("missing.key")});
  Config untouched;
  auto st = bad.ApplyTo(untouched);
  EXPECT_TRUE(st.message().starts_with("failed to load SNI cert and key: ")) << st.message();
  EXPECT_EQ(untouched.SecureServing, nullptr);
}

// A pair that cannot be served fails configuration, not the later start of
// serving.
TEST_F(ServingOptionsTest, ApplyToParsesTheServingPairs) {
  auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {});
  // A second valid pair, needed for a key that parses but belongs to another certificate.
  auto other = client::util::cert::GenerateSelfSignedCertKey("127.0.0.2", {}, {});
  ASSERT_TRUE(pair.ok() && other.ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("s.crt"), pair->cert, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("s.key"), pair->key, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("other.key"), other->key, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("text.crt"), "not a certificate\n", 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("text.key"), "not a key\n", 0600).ok());
  // The four cases are a certificate that does not parse, a key that does not parse, a valid key
  // for another certificate, and a missing key file.
  struct Case {
    std::string cert, key;
  } cases[] = {{"text.crt", "s.key"}, {"s.crt", "text.key"}, {"s.crt", "other.key"}, {"s.crt", "missing.key"}};
  for (const auto& c : cases) {
    SecureServingOptions o;
    o.BindAddress = "127.0.0.1";
    o.BindPort = 7443;
    o.ServerCert.CertKey = {Path(c.cert), Path(c.key)};
    Config cfg;
    auto st = o.ApplyTo(cfg);
    EXPECT_TRUE(st.message().starts_with("unable to load server certificate: ")) << c.cert << " " << c.key << ": "
                                                                                  << st.message();
    EXPECT_EQ(cfg.SecureServing, nullptr);

    SecureServingOptions sni;
    sni.BindAddress = "127.0.0.1";
    sni.BindPort = 7443;
    // Repeats the same files as an SNI pair, where the error starts differently. No main pair is
    // set, so the message can only be about the SNI one.
    sni.SNICertKeys = {{{"a.example"}, Path(c.cert), Path(c.key)}};
    // Reusing cfg is fine because the failed call before it was just seen to leave SecureServing
    // null.
    st = sni.ApplyTo(cfg);
    EXPECT_TRUE(st.message().starts_with("failed to load SNI cert and key: ")) << c.cert << " " << c.key << ": "
                                                                                << st.message();
    EXPECT_EQ(cfg.SecureServing, nullptr);
  }

  // The pair parsed is the pair served.
  SecureServingOptions o;
  o.BindAddress = "127.0.0.1";
  o.BindPort = 7443;
  o.ServerCert.CertKey = {Path("s.crt"), Path("s.key")};
  Config cfg;
  ASSERT_TRUE(o.ApplyTo(cfg).ok());
  // The Config carries the file contents, not the paths, byte for byte as they were generated.
  EXPECT_EQ(cfg.SecureServing->Cert.CertPEM, pair->cert);
  EXPECT_EQ(cfg.SecureServing->Cert.KeyPEM, pair->key);
}

TEST_F(ServingOptionsTest, CipherSuitesByStandardName) {
  auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {});
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("s.crt"), pair->cert, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("s.key"), pair->key, 0600).ok());
  SecureServingOptions o;
  o.BindAddress = "127.0.0.1";
  o.BindPort = 7443;
  o.ServerCert.CertKey = {Path("s.crt"), Path("s.key")};
  o.CipherSuites = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA"};
  Config c;
  ASSERT_TRUE(o.ApplyTo(c).ok());
  // The names become the numbers assigned to them in the TLS standards, in the order given: 0xc02f
  // for the ECDHE GCM suite and 0x0035 for the RSA CBC one.
  EXPECT_EQ(c.SecureServing->CipherSuites, (std::vector<uint16_t>{0xc02f, 0x0035}));

  // One unknown name refuses the list even though the two before it are valid; it is not skipped.
  o.CipherSuites.push_back("TLS_MADE_UP");
  Config untouched;
  auto st = o.ApplyTo(untouched);
  EXPECT_TRUE(st.message().starts_with("Cipher suite TLS_MADE_UP not supported")) << st.message();
  EXPECT_EQ(untouched.SecureServing, nullptr);
}

// The first PEM block of the CA file decides. A block of another type is named in the error, while
// text without a readable block counts as holding no certificate.
TEST_F(ServingOptionsTest, CAFileMustStartWithACertificate) {
  auto pair = client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {});
  ASSERT_TRUE(pair.ok());
  // A certificate does follow the key here, but coming second does not help.
  ASSERT_TRUE(base::WriteFileAtomic(Path("key-first.pem"), pair->key + pair->cert, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("empty.pem"), "nothing here\n", 0600).ok());
  // Two blocks, so that the last check can tell the first block from the whole file.
  ASSERT_TRUE(base::WriteFileAtomic(Path("ca.pem"), pair->cert + pair->cert, 0600).ok());
  // Text that only looks like a block: no end line, or a body that is not base64.
  const std::string unterminated = pair->cert.substr(0, pair->cert.find("-----END"));
  ASSERT_TRUE(base::WriteFileAtomic(Path("unterminated.pem"), unterminated, 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(Path("garbled.pem"),
                                    "-----BEGIN CERTIFICATE-----\nnot*base64*at*all\n-----END CERTIFICATE-----\n", 0600)
                  .ok());
  // Pairs each file with the full expected message, path included.
  struct Case {
    std::string file, want;
  } cases[] = {
      {"key-first.pem", "expected CERTIFICATE block in certiticate authority file \"" + Path("key-first.pem") +
                            "\", found: RSA PRIVATE KEY"},
      {"empty.pem", "no certificate found in certificate authority file \"" + Path("empty.pem") + "\""},
      {"unterminated.pem", "no certificate found in certificate authority file \"" + Path("unterminated.pem") + "\""},
      {"garbled.pem", "no certificate found in certificate authority file \"" + Path("garbled.pem") + "\""},
  };
  for (const auto& c : cases) {
    SecureServingOptions o;
    o.ServerCert.CACertFile = Path(c.file);
    Config cfg;
    EXPECT_EQ(o.ApplyTo(cfg).message(), c.want) << c.file;
    EXPECT_EQ(cfg.SecureServing, nullptr) << c.file;
  }
  SecureServingOptions o;
  o.ServerCert.CACertFile = Path("ca.pem");
  Config cfg;
  ASSERT_TRUE(o.ApplyTo(cfg).ok());
  EXPECT_EQ(cfg.SecureServing->CACert, pair->cert);  // the first block only
}

// Checks the general server options in three parts: default values as the flags show them, flag
// values carried into the Config, and the rules for filling in an advertise address.
TEST(ServerRunOptions, DefaultsFlagsAndApply) {
  auto o = NewServerRunOptions();
  util::flag::FlagSet fs;
  o.AddUniversalFlags(fs);
  EXPECT_EQ(fs.Lookup("max-requests-inflight")->default_value, "400");
  EXPECT_EQ(fs.Lookup("max-mutating-requests-inflight")->default_value, "200");
  EXPECT_EQ(fs.Lookup("min-request-timeout")->default_value, "1800");
  EXPECT_EQ(fs.Lookup("master-service-namespace")->default_value, "default");
  EXPECT_FALSE(fs.Lookup("long-running-request-regexp")->deprecated.empty());
  ASSERT_NE(fs.Lookup("feature-gates"), nullptr);
  // A list flag takes its items separated by commas, so "a,b" arrives as two origins.
  ASSERT_TRUE(fs.Set("cors-allowed-origins", "a,b").ok());
  ASSERT_TRUE(fs.Set("advertise-address", "10.0.0.5").ok());
  Config c;
  o.ApplyTo(c);
  EXPECT_EQ(c.CorsAllowedOriginList, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.PublicAddress, "10.0.0.5");

  SecureServingOptions secure;
  secure.BindAddress = "10.0.0.7";
  ServerRunOptions unset;
  // Without serving options there is no address to take over, which is accepted and leaves the
  // field empty.
  ASSERT_TRUE(unset.DefaultAdvertiseAddress(nullptr).ok());
  EXPECT_EQ(unset.AdvertiseAddress, "");
  unset.AdvertiseAddress = "0.0.0.0";
  ASSERT_TRUE(unset.DefaultAdvertiseAddress(&secure).ok());
  EXPECT_EQ(unset.AdvertiseAddress, "10.0.0.7");
  ServerRunOptions typo;
  // A mistyped address is reported and kept as typed, although the serving options could have
  // supplied a valid one.
  typo.AdvertiseAddress = "10.0.0.300";
  EXPECT_EQ(typo.DefaultAdvertiseAddress(&secure).message(), "advertise address: invalid IP address: 10.0.0.300");
  EXPECT_EQ(typo.AdvertiseAddress, "10.0.0.300");
}

TEST(FeatureOptions, ProfilingIsOffByDefault) {
  auto o = NewFeatureOptions();
  EXPECT_FALSE(o.EnableProfiling);
  util::flag::FlagSet fs;
  o.AddFlags(fs);
  EXPECT_EQ(fs.Lookup("profiling")->default_value, "false");
  Config c;
  // Set to true beforehand so that the test fails if ApplyTo merely leaves the field alone instead
  // of writing false.
  c.EnableProfiling = true;
  o.ApplyTo(c);
  EXPECT_FALSE(c.EnableProfiling);
}

TEST(RequestHeaderOptions, NoConfigurationWithoutACAFile) {
  RequestHeaderAuthenticationOptions o;
  // Header names alone are not enough; the CA file is what switches this kind of authentication
  // on.
  o.UsernameHeaders = {"X-Remote-User"};
  EXPECT_FALSE(o.ToAuthenticationRequestHeaderConfig().has_value());
  o.ClientCAFile = "/ca.pem";
  auto c = o.ToAuthenticationRequestHeaderConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ClientCA, "/ca.pem");
  EXPECT_EQ(c->UsernameHeaders, (std::vector<std::string>{"X-Remote-User"}));
}

}  // namespace
}  // namespace unicorv::server::server::options

namespace unicorv::server::server::options {
namespace {

TEST(AuditOptions, WithoutTheGateALogPathWritesLegacyLinesOnlyAndAPolicyIsRefused) {
  // The gate is shared by the whole process, so its state is checked first; the expectations below
  // hold only while it is off.
  ASSERT_FALSE(util::feature::DefaultFeatureGate().Enabled(util::feature::kAdvancedAuditing));
  AuditOptions o;
  o.LogOptions.Path = "-";
  Config c;
  ASSERT_TRUE(o.ApplyTo(c).ok());
  EXPECT_NE(c.LegacyAuditWriter, nullptr);
  EXPECT_EQ(c.AuditBackend, nullptr);

  AuditOptions policy;
  // The file does not exist, yet the error is about the feature, which shows that the gate is
  // checked before the file is opened.
  policy.PolicyFile = "/nonexistent/policy.yaml";
  Config untouched;
  EXPECT_EQ(policy.ApplyTo(untouched).message(), "feature 'AdvancedAuditing' must be enabled to set an audit policy");
  EXPECT_EQ(untouched.AuditPolicyChecker, nullptr);
  AuditOptions hook;
  // The same order holds for the webhook file.
  hook.WebhookOptions.ConfigFile = "/nonexistent/webhook.yaml";
  EXPECT_EQ(hook.ApplyTo(untouched).message(), "feature 'AdvancedAuditing' must be enabled to set an audit webhook");

  util::flag::FlagSet fs;
  o.AddFlags(fs);
  EXPECT_EQ(fs.Lookup("audit-webhook-mode")->default_value, "batch");
  // A flag's default is the record's value at the time the flags are added, here the path set
  // above, not a fixed one.
  EXPECT_EQ(fs.Lookup("audit-log-path")->default_value, "-");
}

TEST(AdmissionOptions, TheRegistryHoldsNamespaceLifecycleAndAnEmptyListBuildsAChain) {
  auto o = NewAdmissionOptions();
  // This list also feeds the help text of the flag checked below.
  EXPECT_EQ(o.Plugins->Registered(), (std::vector<std::string>{"NamespaceLifecycle"}));
  util::flag::FlagSet fs;
  o.AddFlags(fs);
  EXPECT_NE(fs.Lookup("admission-control")->help.find("Comma-delimited list of: NamespaceLifecycle."),
            std::string::npos);
  // Choosing no plugins still gives a chain object, so users of the Config need not treat the
  // empty choice as a null pointer.
  Config c;
  ASSERT_TRUE(o.ApplyTo(c, nullptr, nullptr).ok());
  EXPECT_NE(c.AdmissionControl, nullptr);
  // A name that is not registered fails the call and leaves AdmissionControl null.
  o.PluginNames = {"NoSuchPlugin"};
  Config d;
  EXPECT_FALSE(o.ApplyTo(d, nullptr, nullptr).ok());
  EXPECT_EQ(d.AdmissionControl, nullptr);
}

}  // namespace
}  // namespace unicorv::server::server::options

namespace unicorv::server::server::options {
namespace {

// Refuses to give a storage configuration but still answers for the prefix, so a failure seen
// through it comes from NewConfig.
class FailingFactory final : public server::storage::StorageFactory {
 public:
  std::vector<server::storage::Backend> Backends() const override { return {}; }
  base::Result<storage::storagebackend::Config> NewConfig(const machinery::runtime::schema::GroupResource&) const override {
    return base::NotFound("no destination");
  }
  std::string ResourcePrefix(const machinery::runtime::schema::GroupResource& gr) const override {
    return "/custom/" + gr.Resource;
  }
};

// Covers the storage options from validation to the REST options handed out per resource. The fake
// decorators open no store: each returns an error with its own text, which shows which of them was
// chosen.
TEST(HoardOptions, ValidateSourcesAndCopies) {
  HoardOptions o;
  ASSERT_EQ(o.Validate().size(), 1u);
  EXPECT_EQ(o.Validate()[0].message(), "--hoard-servers must be specified");
  o.StorageConfig.ServerList = {"http://127.0.0.1:2379"};
  EXPECT_TRUE(o.Validate().empty());

  // Captured by reference in the decorator below, so it must outlive d and any Config built from
  // it.
  int cached_with = 0;
  StorageDecorators d;
  d.Undecorated = [](auto&&...) -> base::Result<registry::generic::DecoratedStorage> {
    return base::Unavailable("undecorated");
  };
  // Called with a cache capacity to make the decorator, so recording the argument shows that
  // caching was asked for and with what size.
  d.WithCacher = [&cached_with](int capacity) {
    cached_with = capacity;
    return registry::generic::StorageDecorator([](auto&&...) -> base::Result<registry::generic::DecoratedStorage> {
      return base::Unavailable("cached");
    });
  };
  Config c;
  o.ApplyTo(c, d);
  // Changing the options after ApplyTo must not reach the getter; the prefix checked below is
  // still "/registry".
  o.StorageConfig.Prefix = "/changed";  // the source holds a copy
  auto pods = c.RESTOptionsGetter->GetRESTOptions({"", "pods"});
  ASSERT_TRUE(pods.ok());
  // The prefix is the group, a slash and the resource. The core group is empty, which gives
  // "/pods", while apps gives "apps/deployments".
  EXPECT_EQ(pods->ResourcePrefix, "/pods");
  EXPECT_EQ(pods->StorageConfig->Prefix, "/registry");
  EXPECT_EQ(cached_with, 100);
  EXPECT_EQ(c.RESTOptionsGetter->GetRESTOptions({"apps", "deployments"})->ResourcePrefix, "apps/deployments");

  // Turns the cache off in the same record, so the second Config should get the plain decorator
  // from the same set.
  o.EnableWatchCache = false;
  Config plain;
  o.ApplyTo(plain, d);
  auto r = plain.RESTOptionsGetter->GetRESTOptions({"", "pods"});
  // The fake ignores its arguments, so nulls will do; only the text of its error matters.
  EXPECT_EQ(r->Decorator(nullptr, nullptr, std::nullopt, nullptr, "", nullptr, nullptr, nullptr, nullptr)
                .status()
                .message(),
            "undecorated");

  Config f;
  // Takes the storage configuration from the given factory instead of from the options themselves.
  o.ApplyWithStorageFactoryTo(std::make_shared<FailingFactory>(), f, d);
  auto failed = f.RESTOptionsGetter->GetRESTOptions({"", "pods"});
  // The group-resource is printed as group, space, resource in braces, so the empty group of pods
  // gives "{ pods}". The factory's own message follows as the cause.
  EXPECT_EQ(failed.status().message(), "unable to find storage destination for { pods}, due to no destination");
}

}  // namespace
}  // namespace unicorv::server::server::options
