/*
 * Checks the finalizer at three depths: DeleteInstances against an in-memory store, Sync against a
 * transport that records HTTP requests, and event handling through a running informer whose watch
 * the test feeds. Resources counts listings and logs collection deletes, so the first two tests
 * can compare what was attempted as well as the result. RecordingServer does the same for the API
 * side, and its wait on a request count is what lets the last test follow a worker on another
 * thread. That test sends its events in a fixed order and reads the counts only after a later key
 * has been served.
 */
#include "extensions-server/controller/finalizer/crd_finalizer.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "client/rest/http_client.h"
#include "client/tools/cache/listwatch.h"
#include "client/tools/cache/shared_informer.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/client/informers/internalversion/factory.h"
#include "extensions-server/registry/customresource/types.h"
#include "machinery/util/framer/io.h"
#include "machinery/watch/queue.h"
#include "machinery/watch/watch.h"
#include "server/endpoints/request/context.h"

namespace unicorv::extensions_server::controller::finalizer {
namespace {

namespace customresource = ::unicorv::extensions_server::registry::customresource;
namespace informers = ::unicorv::extensions_server::client::informers::internalversion;
namespace request = ::unicorv::server::endpoints::request;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;
namespace cache = ::unicorv::client::tools::cache;

// Custom resources by namespace: a collection delete removes a namespace's
// resources except those a finalizer of their own holds; it may fail.
class Resources final : public rest::Lister, public rest::CollectionDeleter {
 public:
  runtime::ObjectPtr New() const override { return runtime::MakeObject(customresource::CustomResource{}); }
  runtime::ObjectPtr NewList() const override { return runtime::MakeObject(customresource::CustomResourceList{}); }
  // The context is ignored, so one call returns the resources of all namespaces together. That is
  // how a single listing can tell the finalizer which namespaces need a collection delete.
  rest::ObjectResult List(const rest::Context&, const metainternalversion::ListOptions*) const override {
    base::MutexLock l(mu_);
    ++lists;
    customresource::CustomResourceList out;
    out.Items = items;
    return {runtime::MakeObject(std::move(out)), {}};
  }
  rest::ObjectResult DeleteCollection(const rest::Context& ctx, const metav1::DeleteOptions*,
                                      const metainternalversion::ListOptions*) const override {
    base::MutexLock l(mu_);
    std::string ns(request::NamespaceValue(ctx));
    // Logged before the failure check, so a refused delete still shows up. In the "a delete fails"
    // case the log reads {"a", "b"} although "b" returned an error.
    deleted.push_back(ns);
    if (ns == failing) return {nullptr, base::Unavailable("store down in " + ns)};
    // A resource with a finalizer stays in items, so later listings keep returning it and the wait
    // for zero instances can only end by running out of time.
    std::erase_if(items, [&](const customresource::CustomResource& r) {
      return r.ObjectMeta.Namespace == ns && r.ObjectMeta.Finalizers.empty();
    });
    return {NewList(), {}};
  }

  // Takes no lock: the tests call it while setting up, before a finalizer has been given the
  // storage.
  void Add(std::string ns, std::string name, bool held = false) {
    customresource::CustomResource r;
    r.ObjectMeta.Namespace = std::move(ns);
    r.ObjectMeta.Name = std::move(name);
    if (held) r.ObjectMeta.Finalizers = {"example.test/keep"};
    items.push_back(std::move(r));
  }

  // The storage interfaces are const, so the lock and whatever List and DeleteCollection change
  // have to be mutable.
  mutable base::Mutex mu_;
  mutable std::vector<customresource::CustomResource> items;
  mutable std::vector<std::string> deleted;
  mutable int lists = 0;
  // Namespace whose collection delete is refused; set before the finalizer runs.
  std::string failing;
};

// The common starting point of the tests. It has no deletion time, no finalizer and no conditions,
// so a test that needs Sync to act must add them. The name is the accepted plural, a dot and the
// group, the form also used by the request paths checked below.
api::CustomResourceDefinition Definition() {
  api::CustomResourceDefinition crd;
  crd.ObjectMeta.Name = "widgets.ex.test";
  crd.Spec.Group = "ex.test";
  crd.Status.AcceptedNames.Plural = "widgets";
  return crd;
}

// Every instance goes, one collection delete per namespace, and the
// definition's "Terminating" condition says how the removal went.
TEST(CRDFinalizer, InstancesDeletedNamespaceByNamespaceAndTheOutcomeRecorded) {
  ::unicorv::client::rest::Config config;
  config.Host = "https://127.0.0.1:1";  // never contacted: only the instances are touched
  auto cs = informers::CS::NewForConfig(config);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  informers::SharedInformerFactory f(*cs, std::chrono::minutes(5));
  auto crds = f.Apiextensions().InternalVersion().CustomResourceDefinitions();

  // The expected listings follow the steps of DeleteInstances: one to find the instances and one
  // to confirm that none remain, hence 2 even when there was nothing to delete. A failed delete
  // stops before the confirmation, hence 1, and without storage nothing can be listed, hence 0.
  // For a held instance the number depends on how many polls fit into the timeout, so it is not
  // compared.
  struct Case {
    std::string name;
    std::function<void(Resources&)> setup;
    bool with_storage;
    std::string reason, message;  // message: its beginning
    std::vector<std::string> deleted;
    int lists;  // -1: not checked
  } cases[] = {
      {"two namespaces",
       [](Resources& r) {
         r.Add("a", "w1");
         r.Add("b", "w2");
         r.Add("a", "w3");
       },
       true, "InstanceDeletionCompleted", "removed all instances", {"a", "b"}, 2},
      {"none", [](Resources&) {}, true, "InstanceDeletionCompleted", "removed all instances", {}, 2},
      {"held by its own finalizer", [](Resources& r) { r.Add("a", "w1", true); }, true, "InstanceDeletionCheck",
       "could not confirm zero CustomResources remaining: ", {"a"}, -1},
      {"a delete fails",
       [](Resources& r) {
         r.Add("a", "w1");
         r.Add("b", "w2");
         r.failing = "b";
       },
       true, "InstanceDeletionFailed", "could not issue all deletes: ", {"a", "b"}, 1},
      {"no storage", [](Resources&) {}, false, "InstanceDeletionFailed",
       "could not list instances: unable to find a custom resource client for widgets.ex.test", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New storage for each case, since the counters and the delete log are compared as totals.
    auto storage = std::make_shared<Resources>();
    c.setup(*storage);
    CRDFinalizer finalizer(crds.Informer(), crds.Lister(), (*cs)->Apiextensions()->CustomResourceDefinitions(),
                           [&](const api::CustomResourceDefinition&) {
                             if (!c.with_storage) return ListerCollectionDeleter{};
                             // One object plays both roles, so a collection delete is visible to
                             // the next listing.
                             return ListerCollectionDeleter{storage, storage};
                           });
    // The wait for the held instance ends after a few polls.
    finalizer.poll_interval = std::chrono::milliseconds(1);
    finalizer.poll_timeout = std::chrono::milliseconds(20);
    auto [cond, err] = finalizer.DeleteInstances(Definition());
    EXPECT_EQ(cond.Type, api::kTerminating);
    EXPECT_EQ(cond.Reason, c.reason);
    // Only the beginning is compared, because an underlying error's text may follow it.
    EXPECT_TRUE(cond.Message.starts_with(c.message)) << cond.Message;
    // The condition turns False only when the removal is complete. A failed delete, a missing
    // storage and an unconfirmed removal all leave it True, as termination is still going on.
    EXPECT_EQ(cond.Status, c.reason == "InstanceDeletionCompleted" ? api::kConditionFalse : api::kConditionTrue);
    // Each outcome other than completion must also come back as an error, or the caller would have
    // nothing to retry on.
    EXPECT_EQ(static_cast<bool>(err), c.reason != "InstanceDeletionCompleted") << err.Text();
    // Compares order and number as well: namespace "a" holds w1 and w3 in the first case, yet must
    // appear once.
    EXPECT_EQ(storage->deleted, c.deleted);
    if (c.lists >= 0) EXPECT_EQ(storage->lists, c.lists);
  }
}

// The API server as the controller's client sees it: every request is
// recorded with its body; a status write answers the definition it was
// given at the next resource version, a delete a success status.
class RecordingServer final : public ::unicorv::client::rest::HTTPClient {
 public:
  // Serves as the client's transport, so no request leaves the process. The body is copied first:
  // the recorded copy stays as it was sent, while the local one is turned into the reply.
  base::Result<::unicorv::client::rest::HTTPResponse> Do(const ::unicorv::client::rest::HTTPRequest& req) override {
    std::string body = req.body ? *req.body : "";
    {
      base::MutexLock l(mu_);
      calls_.push_back({req.method + " " + req.url.substr(req.url.find('/', req.url.find("//") + 2)), body});
      cv_.NotifyAll();
    }
    if (req.method == "DELETE") {
      body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Success"})";
    } else {
      // The closing quote is part of the pattern, so version "1" becomes "2" while "10" would not
      // match. A body with another version, such as the "4" of gadgets below, is echoed unchanged.
      const std::string from = "\"resourceVersion\":\"1\"";
      if (auto at = body.find(from); at != std::string::npos) body.replace(at, from.size(), "\"resourceVersion\":\"2\"");
    }
    ::unicorv::client::rest::HTTPResponse res;
    res.status = 200;
    res.header.Set("Content-Type", "application/json");
    // Must be read before the body is moved into the reader below.
    res.content_length = static_cast<int64_t>(body.size());
    res.body = std::make_unique<machinery::util::framer::StringReader>(std::move(body));
    return res;
  }
  struct Call {
    std::string what, body;
  };
  // Returns a copy, so a test can go through the calls without holding the lock.
  std::vector<Call> Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }
  // How many requests name `name`.
  int CallsFor(const std::string& name) {
    base::MutexLock l(mu_);
    return Count(name);
  }
  // Waits, at most a minute, until `n` requests have named `name`.
  bool WaitForCalls(const std::string& name, int n) {
    base::MutexLock l(mu_);
    // The time limit turns a request that never comes into a failed assertion instead of a hanging
    // test.
    return cv_.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu_) { return Count(name) >= n; });
  }

 private:
  // Counts calls whose path contains the name right after a slash, which covers both the status
  // write and the delete. The slash keeps a name from matching the tail of a longer one. A call
  // adds at most 1, however often the name occurs in it.
  int Count(const std::string& name) REQUIRES(mu_) {
    int n = 0;
    for (const auto& c : calls_) n += c.what.find("/" + name) != std::string::npos;
    return n;
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// A definition under deletion goes through "InstanceDeletionInProgress" to
// its outcome: with its finalizer removed in the same status write, and
// deleted again, when the instances are gone or were never served; with the
// finalizer kept, and no delete, when a delete failed. A definition not
// being deleted, or whose cleanup finalizer is gone, is left alone.
TEST(CRDFinalizer, SyncRecordsTheOutcomeAndRemovesTheFinalizerOnlyWhenDone) {
  const std::string status_path = "PUT /apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions/widgets.ex.test/status";
  const std::string delete_path = "DELETE /apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions/widgets.ex.test";
  // The calls are listed in the order they must arrive: the write that announces progress, the
  // write of the outcome and, only if the finalizer went with it, the delete.
  struct Case {
    std::string name;
    bool deleting, finalizer, established, failing_delete;
    std::vector<std::string> calls;
    std::string outcome;  // the reason of the last status write
    bool finalizer_removed, error;
  } cases[] = {
      {"never established", true, true, false, false, {status_path, status_path, delete_path}, "NeverEstablished", true,
       false},
      {"instances removed", true, true, true, false, {status_path, status_path, delete_path},
       "InstanceDeletionCompleted", true, false},
      {"a delete fails", true, true, true, true, {status_path, status_path}, "InstanceDeletionFailed", false, true},
      {"not being deleted", false, true, true, false, {}, "", false, false},
      {"cleanup finalizer gone", true, false, true, false, {}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<RecordingServer>();
    ::unicorv::client::rest::Config config;
    config.Host = "http://crds.test";
    config.Transport = server;
    auto cs = informers::CS::NewForConfig(config);
    ASSERT_TRUE(cs.ok()) << cs.status().message();
    informers::SharedInformerFactory f(*cs, std::chrono::minutes(5));
    auto crds = f.Apiextensions().InternalVersion().CustomResourceDefinitions();
    auto storage = std::make_shared<Resources>();
    storage->Add("a", "w1");
    if (c.failing_delete) storage->failing = "a";
    CRDFinalizer finalizer(crds.Informer(), crds.Lister(), (*cs)->Apiextensions()->CustomResourceDefinitions(),
                           [&](const api::CustomResourceDefinition&) { return ListerCollectionDeleter{storage, storage}; });

    api::CustomResourceDefinition crd = Definition();
    crd.ObjectMeta.ResourceVersion = "1";
    if (c.deleting) crd.ObjectMeta.DeletionTimestamp = metav1::Now();
    if (c.finalizer) crd.ObjectMeta.Finalizers = {api::kCustomResourceCleanupFinalizer};
    if (c.established) api::SetCRDCondition(&crd, {api::kEstablished, api::kConditionTrue, {}, "InitialNamesAccepted", ""});
    // The informer is not started here. The definition goes straight into its indexer, which is
    // where the lister used by Sync looks it up by name.
    ASSERT_TRUE(crds.Informer()->GetIndexer()->Add(cache::Item(runtime::MakeObject(crd))).ok());

    Error err = finalizer.Sync(crd.ObjectMeta.Name);
    EXPECT_EQ(static_cast<bool>(err), c.error) << err.Text();
    const auto recorded = server->Calls();
    std::vector<std::string> calls;
    for (const auto& call : recorded) calls.push_back(call.what);
    EXPECT_EQ(calls, c.calls);
    // The checks below index the recorded requests, and a definition that is left alone has none.
    if (c.calls.empty()) continue;
    EXPECT_NE(recorded[0].body.find("InstanceDeletionInProgress"), std::string::npos) << recorded[0].body;
    // The second request is the outcome write in each case that gets this far; a delete, if there
    // is one, comes third.
    const std::string& last = recorded[1].body;
    EXPECT_NE(last.find(c.outcome), std::string::npos) << last;
    // The whole body is searched, so a finalizer removed only by a later request would not pass.
    EXPECT_EQ(last.find(api::kCustomResourceCleanupFinalizer) == std::string::npos, c.finalizer_removed) << last;
    // A definition that was never established can have no instances, so its storage must not even
    // be listed.
    EXPECT_EQ(storage->lists > 0, c.established);
  }
}

// The watch of a list-watch that a test feeds.
class FedWatch final : public machinery::watch::Interface {
 public:
  machinery::watch::Queue<machinery::watch::Event>& ResultChan() override { return q_; }
  // Closing the queue is what lets a reader waiting on it finish.
  void Stop() override { q_.Close(); }
  void Send(std::string_view type, const api::CustomResourceDefinition& crd) {
    q_.Put({std::string(type), runtime::MakeObject(crd)});
  }

 private:
  machinery::watch::Queue<machinery::watch::Event> q_{64};
};

// What the informer's events queue: a definition under deletion when it is
// added, again on a resync (same resource version), and on an update that
// changes more than its "Terminating" condition; not on an update of that
// condition alone (this controller's own writes), and never a definition
// that is not being deleted. One worker takes keys in order, so a key
// queued later that has been synced shows that none before it is waiting.
TEST(CRDFinalizer, EventsQueueOnlyWhatNeedsAnotherPass) {
  auto server = std::make_shared<RecordingServer>();
  ::unicorv::client::rest::Config config;
  config.Host = "http://crds.test";
  config.Transport = server;
  auto cs = informers::CS::NewForConfig(config);
  ASSERT_TRUE(cs.ok()) << cs.status().message();

  // Builds a definition that is ready to be finalized. The name is composed first, because plural
  // is moved away on the next line.
  auto deleting = [](std::string plural, std::string rv) {
    api::CustomResourceDefinition crd = Definition();
    crd.ObjectMeta.Name = plural + ".ex.test";
    crd.Status.AcceptedNames.Plural = std::move(plural);
    crd.ObjectMeta.ResourceVersion = std::move(rv);
    crd.ObjectMeta.DeletionTimestamp = metav1::Now();
    crd.ObjectMeta.Finalizers = {api::kCustomResourceCleanupFinalizer};
    return crd;
  };
  auto widgets = deleting("widgets", "1");
  auto watch = std::make_shared<FedWatch>();
  auto lw = std::make_shared<cache::ListWatch>(
      [&](const metav1::ListOptions&) {
        api::CustomResourceDefinitionList list;
        list.ListMeta.ResourceVersion = "1";
        list.Items = {widgets};
        return std::pair{runtime::MakeObject(std::move(list)), cache::Error()};
      },
      [&, handed = false](const metav1::ListOptions&) mutable {
        // The queue can be handed out only once. An informer that asks for another watch gets an
        // error rather than a second reader on the same events.
        if (handed) return std::pair{cache::WatchPtr(), cache::Error(base::Unavailable("one watch only"))};
        handed = true;
        return std::pair{cache::WatchPtr(watch), cache::Error()};
      });
  auto informer = std::make_shared<cache::SharedIndexInformer>(
      lw, machinery::reflect::TypeOf<api::CustomResourceDefinition>(), base::clock::Duration(0),
      cache::Indexers{{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
  // These definitions are never established, so a pass completes without asking for instances, and
  // a getter that returns no storage is enough.
  CRDFinalizer finalizer(informer, CRDLister(informer->GetIndexer(), {api::kGroupName, "customresourcedefinition"}),
                         (*cs)->Apiextensions()->CustomResourceDefinitions(),
                         [](const api::CustomResourceDefinition&) { return ListerCollectionDeleter{}; });
  std::stop_source stop;
  ASSERT_TRUE(informer->Start(stop.get_token()).ok());
  auto workers = finalizer.Start(1, stop.get_token());

  // Each pass over a never-established definition: two status writes and a delete.
  ASSERT_TRUE(server->WaitForCalls("widgets.ex.test", 3));

  // Stands for the event caused by the controller's own status write: a new version in which only
  // the "Terminating" condition differs.
  auto own_write = widgets;
  own_write.ObjectMeta.ResourceVersion = "2";
  api::SetCRDCondition(&own_write, {api::kTerminating, api::kConditionTrue, {}, "InstanceDeletionInProgress", "x"});
  watch->Send(machinery::watch::kModified, own_write);
  auto idle = Definition();
  idle.ObjectMeta.Name = "idles.ex.test";
  idle.ObjectMeta.ResourceVersion = "3";
  watch->Send(machinery::watch::kAdded, idle);
  // Sent last on purpose. Once its three requests are in, the two events before it have been
  // handled, so a count still at 3 for widgets and 0 for idles shows that neither was queued.
  watch->Send(machinery::watch::kAdded, deleting("gadgets", "4"));
  ASSERT_TRUE(server->WaitForCalls("gadgets.ex.test", 3));
  EXPECT_EQ(server->CallsFor("widgets.ex.test"), 3);
  EXPECT_EQ(server->CallsFor("idles.ex.test"), 0);

  watch->Send(machinery::watch::kModified, own_write);  // a resync: the same version
  // The repeated version brings one more pass, 3 + 3 = 6. Waiting for it before the next event
  // keeps the two apart: the work queue holds a waiting key only once, so a single pass could
  // otherwise serve both and the count would never reach 9.
  EXPECT_TRUE(server->WaitForCalls("widgets.ex.test", 6));
  auto labelled = own_write;
  // A newer version whose labels differ too, so the change goes beyond the condition and calls for
  // a third pass.
  labelled.ObjectMeta.ResourceVersion = "5";
  labelled.ObjectMeta.Labels["colour"] = "blue";
  watch->Send(machinery::watch::kModified, labelled);
  EXPECT_TRUE(server->WaitForCalls("widgets.ex.test", 9));

  // The workers and the informer use objects local to this test, so both must have ended before it
  // returns.
  stop.request_stop();
  workers->Wait();
  informer->Wait();
}

}  // namespace
}  // namespace unicorv::extensions_server::controller::finalizer
