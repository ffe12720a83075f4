/*
 * Checks how a node's certificate request is named, reused, waited for and refused, with an
 * in-memory Server in place of the cluster. RequestNodeCertificate calls Create on it, which
 * stores the request and lets `decide` set its conditions at once; a name already stored gives an
 * already-exists error, and the stored request is then read through Get. Watch replays the
 * scripted `events` on copies of that request, and either ends or stays open. The tests set
 * `decide`, `events` and `open` before the call, then compare the result, the error text and what
 * the Server recorded.
 */
#include "pkg/corvlet/util/csr/csr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/tls/pem.h"
#include "machinery/api/errors/errors.h"
#include "machinery/runtime/object.h"

namespace unicorv::pkg::corvlet::util::csr {
namespace {

TEST(CorvletNodeCSR, DigestedNameFollowsKeySubjectAndUsages) {
  auto key = base::tls::NewECKey("P-256");
  std::string pem = *base::tls::KeyPEM(key->get());
  client::util::cert::Name s{.CommonName = "system:node:n1", .Organization = {"system:nodes"}};
  std::vector<std::string> u = {"digital signature", "key encipherment", "client auth"};
  std::string name = DigestedName(pem, s, u);
  // The prefix "node-csr-" has 9 characters, and a 32-byte digest takes 43 in base64url without
  // padding (256 bits at 6 each, rounded up): 9 + 43 = 52.
  EXPECT_EQ(name.size(), 52u);
  EXPECT_TRUE(name.starts_with("node-csr-"));
  // The search starts at 9, past the prefix, so only the digest is held to the base64url alphabet.
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9),
            std::string::npos);
  EXPECT_EQ(DigestedName(pem, s, u), name);
  EXPECT_NE(DigestedName(pem + "\n", s, u), name);  // the raw text is hashed
  EXPECT_NE(DigestedName(pem, {.CommonName = "system:node:n2", .Organization = {"system:nodes"}}, u), name);
  EXPECT_NE(DigestedName(pem, s, {"client auth"}), name);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::csr

namespace unicorv::pkg::corvlet::util::csr {
namespace {

namespace certapi = ::unicorv::pkg::apis::certificates::v1beta1;
namespace watch = ::unicorv::machinery::watch;
using certificate::Error;

// Keeps the requests by name, as the API server would; the test decides
// their conditions.
class Server final : public certificate::CSRClient {
 public:
  std::pair<certapi::CertificateSigningRequest, Error> Create(const certapi::CertificateSigningRequest& c) override {
    // Refusing a duplicate, rather than overwriting it, is what sends a second call with the same
    // key down the path that reads the stored request.
    if (stored.contains(c.ObjectMeta.Name)) {
      return {{}, Error(machinery::api::errors::NewAlreadyExists({"certificates.cvz.internal", "csr"}, c.ObjectMeta.Name))};
    }
    auto& s = stored[c.ObjectMeta.Name];
    s = c;
    // The entry is already in the map when its size is read, so the first request gets "uid-1".
    // The UID lets the wait tell this request from another one under the same name.
    s.ObjectMeta.UID = "uid-" + std::to_string(stored.size());
    // Runs before the copy is returned, so a decision made here is already in the object that the
    // caller receives from Create.
    if (decide) decide(s);
    return {s, {}};
  }
  // Call it for stored names only: operator[] would add an empty request for an unknown one and so
  // change the counts that the tests check.
  std::pair<certapi::CertificateSigningRequest, Error> Get(const std::string& name) override { return {stored[name], {}}; }
  // The watch delivers `events` (each a change to the stored request) and
  // then ends, unless `open` keeps it going; with none, the decision, if
  // any, was in the object already.
  std::pair<std::shared_ptr<watch::Interface>, Error> Watch(const machinery::apis::meta::v1::ListOptions& o) override {
    field_selector = o.FieldSelector;
    timeout_seconds = o.TimeoutSeconds;
    if (events.empty() && !open) return {watch::NewEmptyWatch(), {}};
    auto w = std::make_shared<Chan>();
    // Needs a Create before it and one request per Server: the first entry is taken, without
    // looking at the name in the field selector.
    const auto& csr = stored.begin()->second;
    for (const auto& [type, change] : events) {
      // Each event starts from a fresh copy of the stored request, so changes do not add up from
      // one event to the next and the stored request stays as it was.
      auto changed = csr;
      change(changed);
      w->q.Put({std::string(type), machinery::runtime::MakeObject(changed)});
    }
    // Closed only after the events are queued: "approved later" relies on reading both of its
    // events before the end of the watch is seen.
    if (!open) w->q.Close();
    watches.push_back(w);
    return {w, {}};
  }
  class Chan final : public watch::Interface {
   public:
    watch::Queue<watch::Event>& ResultChan() override { return q; }
    void Stop() override { q.Close(); }
    watch::Queue<watch::Event> q{16};
  };
  std::map<std::string, certapi::CertificateSigningRequest> stored;
  std::vector<std::pair<std::string_view, std::function<void(certapi::CertificateSigningRequest&)>>> events;
  std::string field_selector;
  // What the latest Watch call asked for; empty until there has been one.
  std::optional<int64_t> timeout_seconds;
  std::function<void(certapi::CertificateSigningRequest&)> decide;
  bool open = false;
  std::vector<std::shared_ptr<Chan>> watches;
};

// Makes a new key on each call, so a test that needs the same request twice has to keep the
// returned text.
std::string Key() { return *base::tls::KeyPEM(base::tls::NewECKey("P-256")->get()); }

TEST(CorvletNodeCSR, ReusesTheRequestOfTheSameKey) {
  Server s;
  std::string key = Key();
  auto first = RequestNodeCertificate(s, key, "n1");
  // Nothing decides the request and no events are set, so the watch ends at once and the call
  // fails, but the request stays stored for the next one.
  EXPECT_EQ(first.status().message(),
            "cannot watch on the certificate signing request: watch closed before Until timeout");
  ASSERT_EQ(s.stored.size(), 1u);
  // Approved meanwhile: the second call finds it and is done at once.
  auto& stored = s.stored.begin()->second;
  // Changes the stored request in place, through the reference into the map, so no event is needed
  // for the second call to see the approval.
  stored.Status.Conditions.push_back({.Type = "Approved"});
  stored.Status.Certificate = machinery::reflect::Bytes("CERT");
  auto again = RequestNodeCertificate(s, key, "n1");
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, "CERT");
  // Still one: the same key, node name and usages gave the same name, so nothing was added.
  EXPECT_EQ(s.stored.size(), 1u);
}

TEST(CorvletNodeCSR, DeniedFirstWins) {
  Server s;
  s.decide = [](certapi::CertificateSigningRequest& r) {
    // Both conditions and a certificate are there when Create returns. The denial, listed first,
    // still decides, and the certificate is not handed out.
    r.Status.Conditions = {{.Type = "Denied", .Reason = "R", .Message = "M"}, {.Type = "Approved"}};
    r.Status.Certificate = machinery::reflect::Bytes("CERT");
  };
  auto got = RequestNodeCertificate(s, Key(), "n1");
  EXPECT_EQ(got.status().message(),
            "cannot watch on the certificate signing request: certificate signing request is not approved, reason: R, "
            "message: M");
}

// The wait follows the request's own watch: only additions and changes
// count, an approval counts once the certificate is there, and a request
// replaced under the same name ends it.
TEST(CorvletNodeCSR, TheWaitDecidesOnTheWatchedChanges) {
  using Change = std::function<void(certapi::CertificateSigningRequest&)>;
  // An event without a decision: the wait has to read on past it to the next one.
  const Change pending = [](auto&) {};
  const Change approved = [](auto& r) {
    r.Status.Conditions = {{.Type = "Approved"}};
    r.Status.Certificate = machinery::reflect::Bytes("CERT");
  };
  const Change approved_unsigned = [](auto& r) { r.Status.Conditions = {{.Type = "Approved"}}; };
  const Change denied = [](auto& r) { r.Status.Conditions = {{.Type = "Denied", .Reason = "R", .Message = "M"}}; };
  const Change replaced = [&](auto& r) {
    // Approved and signed as well, so that the case fails unless the changed UID is noticed before
    // the approval is accepted.
    approved(r);
    r.ObjectMeta.UID = "another";
  };
  const std::string prefix = "cannot watch on the certificate signing request: ";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, Change>> events;
    std::string want;  // the certificate, or the error with "NAME" for the request's name
    bool ok;
  };
  const std::vector<Case> cases = {
      {"approved later", {{watch::kModified, pending}, {watch::kModified, approved}}, "CERT", true},
      {"added approved", {{watch::kAdded, approved}}, "CERT", true},
      {"deletion is no decision", {{watch::kDeleted, approved}}, prefix + "watch closed before Until timeout", false},
      {"approved, not yet signed", {{watch::kModified, approved_unsigned}}, prefix + "watch closed before Until timeout",
       false},
      {"denied later", {{watch::kModified, pending}, {watch::kModified, denied}},
       prefix + "certificate signing request is not approved, reason: R, message: M", false},
      {"replaced under the name", {{watch::kModified, replaced}}, prefix + "csr \"NAME\" changed UIDs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.events = c.events;
    auto got = RequestNodeCertificate(s, Key(), "n1");
    ASSERT_EQ(s.stored.size(), 1u);
    // The name depends on a key made afresh for each case, so it is read back from the store
    // instead of being written into the table.
    const std::string name = s.stored.begin()->first;
    EXPECT_EQ(s.field_selector, "metadata.name=" + name);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    std::string want = c.want;
    // Only the case about changed UIDs has the placeholder; the other messages are compared as
    // they stand.
    if (auto at = want.find("NAME"); at != std::string::npos) want.replace(at, 4, name);
    EXPECT_EQ(got.status().message(), want);
  }
}

// The wait has a limit of its own, whatever the server does with the watch;
// a watch that ends before it (a broken connection, a stop) says so.
TEST(CorvletNodeCSR, TheWaitEndsAtItsLimitOrWithTheWatch) {
  using namespace std::chrono_literals;
  const std::string prefix = "cannot watch on the certificate signing request: ";
  {
    SCOPED_TRACE("no decision within the limit");
    Server s;
    s.open = true;
    // An approval without a certificate does not end the wait, and the open watch does not end
    // either, which leaves the 10ms limit as the only way out.
    s.events = {{watch::kModified, [](auto& r) { r.Status.Conditions = {{.Type = "Approved"}}; }}};
    auto got = RequestNodeCertificate(s, Key(), "n1", {}, 10ms);
    EXPECT_EQ(got.status().message(), prefix + "timed out waiting for the condition");
    EXPECT_EQ(s.timeout_seconds, 0);  // under a second: the server is asked for no limit of its own
  }
  {
    SCOPED_TRACE("the server is asked to end the watch with the wait");
    Server s;
    auto got = RequestNodeCertificate(s, Key(), "n1");
    // The default wait of one hour, in seconds.
    EXPECT_EQ(s.timeout_seconds, 3600);
    EXPECT_EQ(got.status().message(), prefix + "watch closed before Until timeout");
  }
  {
    SCOPED_TRACE("a stop ends the wait");
    Server s;
    s.open = true;
    std::stop_source stop;
    // The stop is requested inside Create, before the watch begins, so the test needs neither a
    // second thread nor a sleep. The watch is open, so it does not end by itself.
    s.decide = [&](auto&) { stop.request_stop(); };
    auto got = RequestNodeCertificate(s, Key(), "n1", stop.get_token());
    EXPECT_EQ(got.status().message(), prefix + "watch closed before Until timeout");
  }
}

TEST(CorvletNodeCSR, ARequestOfOtherContentsUnderTheNameIsRefused) {
  auto own = base::tls::NewECKey("P-256");
  auto other = base::tls::NewECKey("P-256");
  const std::string key = *base::tls::KeyPEM(own->get());
  const client::util::cert::Name subject{.CommonName = "system:node:n1", .Organization = {"system:nodes"}};
  const std::string prefix = "retrieved csr is not compatible: ";
  // Someone replaced the stored request's contents.
  const struct {
    const char* name;
    // Not owned: `own` and `other` above keep the keys alive while the table is used.
    EVP_PKEY* signer;
    client::util::cert::Name subject;
    std::string want_prefix;
  } cases[] = {
      {"signed by another key", other->get(), subject, prefix + "error validating signature"},
      {"another node's name", own->get(), {.CommonName = "system:node:n2", .Organization = {"system:nodes"}},
       prefix + "csr subjects differ: new: "},
      {"another organisation", own->get(), {.CommonName = "system:node:n1", .Organization = {"system:masters"}},
       prefix + "csr subjects differ: new: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    // The first call fails for want of a decision, but it leaves a request stored under the name
    // derived from `key` and "n1".
    ASSERT_FALSE(RequestNodeCertificate(s, key, "n1").ok());
    ASSERT_EQ(s.stored.size(), 1u);
    // Only the contents change, not the name, so the next call meets this request again. The first
    // case keeps the right subject and fails on the signature alone; the other two are signed with
    // the node's own key, so that the subject comparison is what refuses them.
    s.stored.begin()->second.Spec.Request =
        machinery::reflect::Bytes(*client::util::cert::MakeCSR(c.signer, c.subject, {}, {}));
    auto got = RequestNodeCertificate(s, key, "n1");
    // Only the start is compared, as the rest of the message carries details of the mismatch.
    EXPECT_TRUE(got.status().message().starts_with(c.want_prefix)) << got.status().message();
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::csr
