/*
 * Tests the controller without a server or running workers: requests are written straight into the
 * informer's indexer, and Sync, Enqueue and Deleted are called by hand. One group checks how
 * conditions add up to an approval, the next what reaches the handler, and the last two what
 * reaches the queue.
 */
#include "pkg/controller/certificates/certificate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::certificates {
namespace {

using namespace std::chrono_literals;

// Wraps a typed value in the shared, immutable runtime object that the indexer and cache::Item
// take.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

capi::CertificateSigningRequest Request(const std::string& name, std::vector<std::string> conditions,
                                        std::string cert = "") {
  capi::CertificateSigningRequest csr;
  csr.ObjectMeta.Name = name;
  for (auto& c : conditions) {
    capi::CertificateSigningRequestCondition cond;
    cond.Type = c;
    csr.Status.Conditions.push_back(cond);
  }
  // With no cert given the status keeps its empty certificate, which is what Sync takes as still
  // to be handled.
  if (!cert.empty()) csr.Status.Certificate = machinery::reflect::Bytes(cert);
  return csr;
}

TEST(CertificateApprovalState, ApprovedOnlyWithoutDenial) {
  struct Case {
    std::vector<std::string> conditions;
    bool approved, denied, counts_approved;
  };
  // Each row gives the conditions, the two flags and the final verdict. The fourth row is the one
  // where the approved flag and the verdict differ: true and true give false.
  std::vector<Case> cases = {
      {{}, false, false, false},
      {{"Approved"}, true, false, true},
      {{"Denied"}, false, true, false},
      {{"Approved", "Denied"}, true, true, false},
      {{"Pending", "Other"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto csr = Request("r", c.conditions);
    auto got = GetCertApprovalCondition(csr.Status);
    EXPECT_EQ(got.approved, c.approved);
    EXPECT_EQ(got.denied, c.denied);
    EXPECT_EQ(IsCertificateRequestApproved(csr), c.counts_approved);
  }
}

TEST(CertificateController, HandsUnsignedRequestsOnAsCopies) {
  client::rest::Config cfg;
  cfg.Host = "http://127.0.0.1:1";
  cfg.QPS = -1;
  auto cs = *client::corvane::Clientset::NewForConfig(cfg);
  // The factory is never started, so the cache holds just what the test puts in.
  client::informers::SharedInformerFactory factory(cs, 0s);
  base::Mutex mu;
  std::vector<std::string> seen;
  Error result;
  // The handler captures result by reference, so the test can change its answer between two calls
  // of Sync.
  auto c = CertificateController::New(factory, [&](capi::CertificateSigningRequest& csr) {
    base::MutexLock l(mu);
    seen.push_back(csr.ObjectMeta.Name);
    csr.Status.Conditions.clear();  // a private copy: the cache keeps its own
    return result;
  });
  auto informer = factory.Certificates().V1beta1().CertificateSigningRequests().Informer();
  // Updating the indexer directly raises no event, so nothing is queued and the test calls Sync
  // itself.
  ASSERT_TRUE(informer->GetIndexer()->Update(Ref(Request("pending", {"Approved"}))).ok());
  ASSERT_TRUE(informer->GetIndexer()->Update(Ref(Request("signed", {"Approved"}, "PEM"))).ok());
  // An Error is true when it holds a failure, so false means success. The three calls succeed for
  // different reasons: the handler agreed, a certificate was there already, and the name is not in
  // the cache.
  EXPECT_FALSE(c->Sync("pending"));
  EXPECT_FALSE(c->Sync("signed"));
  EXPECT_FALSE(c->Sync("deleted"));
  result = Error(base::Status(base::Code::kUnknown, "handler failed"));
  EXPECT_EQ(c->Sync("pending").Text(), "handler failed");
  base::MutexLock l(mu);
  // One "pending" comes from the successful call and one from the failing call; "signed" and
  // "deleted" never got as far as the handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "pending"}));
  auto [cached, err] = factory.Certificates().V1beta1().CertificateSigningRequests().Lister().Get("pending");
  ASSERT_TRUE(cached);
  // The handler cleared the conditions twice, yet the cached request still has its one.
  EXPECT_EQ(cached->Status.Conditions.size(), 1u);
}

// A delete queues the request's name, also from a tombstone; anything that
// is not a request, bare or in a tombstone, is dropped.
// The key failure dumps the object with its field names.
TEST(CertificateController, AnObjectWithoutKeyIsReportedInTheFieldForm) {
  client::rest::Config cfg;
  cfg.Host = "http://127.0.0.1:1";
  cfg.QPS = -1;
  client::informers::SharedInformerFactory factory(*client::corvane::Clientset::NewForConfig(cfg), 0s);
  auto c = CertificateController::New(factory, [](capi::CertificateSigningRequest&) { return Error(); });
  base::testing::LogCapture logs;
  // A bare spec has no object metadata, so no key can be made from it.
  capi::CertificateSigningRequestSpec spec;
  spec.Username = "system:node:n1";
  const cache::Item item = Ref(spec);
  c->Enqueue(item);
  EXPECT_EQ(c->queue()->Len(), 0);
  // The expected text stops at the colon, which leaves the wording of the error after it open.
  const std::string want = "Couldn't get key for object " + item.Describe(true) + ": ";
  auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != l.npos; }))
      << want;
}

TEST(CertificateController, DeletesQueueRequestsOnly) {
  client::rest::Config cfg;
  cfg.Host = "http://127.0.0.1:1";
  cfg.QPS = -1;
  client::informers::SharedInformerFactory factory(*client::corvane::Clientset::NewForConfig(cfg), 0s);
  auto c = CertificateController::New(factory, [](capi::CertificateSigningRequest&) { return Error(); });
  ::unicorv::pkg::api::v1::Pod pod;
  pod.ObjectMeta.Name = "not-a-request";
  struct Case {
    const char* name;
    cache::Item item;
    // No value means that the item must be dropped.
    std::optional<std::string> queued;
  };
  // A tombstone's own key is not enough: "not-a-request" has one, but the pod inside keeps it off
  // the queue.
  for (const Case& k : std::vector<Case>{
           {"request", Ref(Request("gone", {})), "gone"},
           {"tombstone of a request", cache::Item::Tombstone("lost", Ref(Request("lost", {}))), "lost"},
           {"another kind", Ref(pod), std::nullopt},
           {"tombstone of another kind", cache::Item::Tombstone("not-a-request", Ref(pod)), std::nullopt},
           {"empty tombstone", cache::Item::Tombstone("none", cache::Item()), std::nullopt}}) {
    SCOPED_TRACE(k.name);
    c->Deleted(k.item);
    ASSERT_EQ(c->queue()->Len(), k.queued ? 1 : 0);
    if (!k.queued) continue;
    // All rows share one controller, so the key is taken and finished here; left in place, it
    // would spoil the length check of the next row.
    auto key = c->queue()->Get();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, *k.queued);
    c->queue()->Done(*key);
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::certificates
