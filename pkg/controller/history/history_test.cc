/*
 * Runs the history functions and the History class against an in-memory RevisionClient and a
 * lister whose cache is filled by hand, so no server takes part. The free functions are tested
 * first: naming, hashing, building and equality. The later tests drive one History and read back
 * what the fake recorded, such as names tried, revisions sent and patch texts. The fixture builds
 * a new client, factory and parent for each test, but within a test the fake's counters and lists
 * carry over, so they are cleared or set before each new step.
 */
#include "pkg/controller/history/history.h"

#include <gtest/gtest.h>

#include <set>

#include "client/informers/factory.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::history {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;

// Stands in for the server. Successful creates are kept in `stored` under "namespace/name", while
// updates and patches are only recorded and answered. The counters script failures: each failing
// call uses up one of them, and at zero the calls succeed again.
class FakeClient final : public RevisionClient {
 public:
  std::pair<Revision, Error> Get(const std::string& ns, const std::string& name) override {
    auto it = stored.find(ns + "/" + name);
    if (it == stored.end()) return {{}, Error(apierrors::NewNotFound({"apps", "controllerrevisions"}, name))};
    return {it->second, {}};
  }
  std::pair<Revision, Error> Create(const std::string& ns, const Revision& r) override {
    creates.push_back(r.ObjectMeta.Name);
    if (fail_creates > 0) {
      --fail_creates;
      stored[ns + "/" + r.ObjectMeta.Name] = r;  // stored, but the answer got lost
      return {{}, Error(base::Unavailable("connection reset"))};
    }
    auto key = ns + "/" + r.ObjectMeta.Name;
    if (stored.count(key)) return {{}, Error(apierrors::NewAlreadyExists({"apps", "controllerrevisions"}, r.ObjectMeta.Name))};
    stored[key] = r;
    return {r, {}};
  }
  std::pair<Revision, Error> Update(const Revision& r) override {
    ++updates;
    // Recorded before the conflict check, so refused attempts count in `sent` as well and a test
    // can see what each retry carried.
    sent.push_back(r);
    if (conflicts > 0) {
      --conflicts;
      return {{}, Error(apierrors::NewConflict({"apps", "controllerrevisions"}, r.ObjectMeta.Name, {}))};
    }
    return {r, {}};
  }
  Error Delete(const std::string&, const std::string&) override { return {}; }
  std::pair<Revision, Error> Patch(const std::string&, const std::string& name, const std::string& patch) override {
    patches.push_back(patch);
    // The server's answer names the revision, failed or not.
    Revision answer;
    answer.ObjectMeta.Name = name;
    return {answer, patch_error};
  }
  std::map<std::string, Revision> stored;
  std::vector<std::string> creates, patches;
  std::vector<Revision> sent;
  int fail_creates = 0, updates = 0, conflicts = 0;
  Error patch_error;
};

// The clientset is needed only to build the informer factory; History's requests go to client_.
// The factory is never started, so the lister sees just what a test adds to the indexer. The
// default initializer of client_ runs before the constructor body, which already hands it to
// History.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() {
    ::unicorv::client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *::unicorv::client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<::unicorv::client::informers::SharedInformerFactory>(cs_, 0s);
    history_ = std::make_unique<History>(client_, factory_->Apps().V1beta1().ControllerRevisions().Lister());
    parent_.Name = "db";
    parent_.Namespace = "ns";
    parent_.UID = "db-uid";
  }
  // Builds a revision numbered 1, owned by parent_ and labelled app=db, from raw bytes alone.
  // Different `data` gives a different hash and thus a different name. The result is dereferenced
  // unchecked, which the plain label map allows.
  Revision Raw(std::string data) {
    machinery::runtime::RawExtension ext;
    ext.Raw = machinery::reflect::Bytes(std::move(data));
    return *NewControllerRevision(parent_, {"apps", "v1beta1", "StatefulSet"},
                                  metav1::LabelSelector{{{"app", "db"}}, {}}, std::move(ext), 1);
  }
  std::shared_ptr<::unicorv::client::corvane::Clientset> cs_;
  std::unique_ptr<::unicorv::client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::unique_ptr<History> history_;
  metav1::ObjectMeta parent_;
};

TEST_F(HistoryTest, NamesAndHashes) {
  // 300 bytes of prefix are cut to 223, then the dash and the hash follow uncut.
  EXPECT_EQ(ControllerRevisionName(std::string(300, 'a'), 7), std::string(223, 'a') + "-7");
  // With no object, no raw bytes and no counter nothing is fed to the hash, so it stays at the
  // 32-bit FNV offset basis.
  EXPECT_EQ(HashControllerRevision(Revision{}, std::nullopt), 2166136261u);
  Revision both;
  both.Data.Raw = machinery::reflect::Bytes("raw");
  both.Data.Object = machinery::runtime::Object::From(v1::Pod{});
  Revision object_only;
  object_only.Data.Object = both.Data.Object;
  // Equal hashes show that the raw bytes are left out as soon as a decoded object is there.
  EXPECT_EQ(HashControllerRevision(both, std::nullopt), HashControllerRevision(object_only, std::nullopt));
  EXPECT_NE(HashControllerRevision(both, 1), HashControllerRevision(both, std::nullopt));

  auto r = NewControllerRevision(parent_, {"apps", "v1beta1", "StatefulSet"}, metav1::LabelSelector{{{"app", "db"}}, {}},
                                 {}, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ObjectMeta.Name, "db-" + r->ObjectMeta.Labels.at(kControllerRevisionHashLabel));
  EXPECT_EQ(r->ObjectMeta.Labels.at("app"), "db");
  EXPECT_EQ(r->ObjectMeta.OwnerReferences[0].APIVersion, "apps/v1beta1");
  metav1::LabelSelector set_based;
  // An expression such as "app in (a, b)" names no single value to put on the revision as a label,
  // so the call fails.
  set_based.MatchExpressions.push_back({"app", "In", {"a", "b"}});
  EXPECT_FALSE(NewControllerRevision(parent_, {"apps", "v1beta1", "StatefulSet"}, set_based, {}, 1).ok());
}

TEST_F(HistoryTest, Equality) {
  Revision a = Raw("x"), b = Raw("x");
  EXPECT_TRUE(EqualRevision(&a, &b));
  // The data stays equal from here on, so only the labels can make the two differ.
  a.ObjectMeta.Labels[kControllerRevisionHashLabel] = "5";
  b.ObjectMeta.Labels[kControllerRevisionHashLabel] = "6";
  EXPECT_FALSE(EqualRevision(&a, &b));
  a.ObjectMeta.Labels[kControllerRevisionHashLabel] = "+5";  // a signed decimal: still 5, unlike 6
  EXPECT_FALSE(EqualRevision(&a, &b));
  // The int32 limit is 2147483647. Both labels are past it, so neither counts, and the equal data
  // decides although the texts differ.
  a.ObjectMeta.Labels[kControllerRevisionHashLabel] = "3000000000";  // above int32: ignored
  b.ObjectMeta.Labels[kControllerRevisionHashLabel] = "3000000001";
  EXPECT_TRUE(EqualRevision(&a, &b));
  EXPECT_TRUE(EqualRevision(nullptr, nullptr));
  EXPECT_FALSE(EqualRevision(&a, nullptr));
}

// These revisions carry neither raw bytes nor hash labels, which leaves the decision to the
// decoded objects alone. Times must compare as instants and quantities as amounts: 1000m of CPU is
// 1.
TEST_F(HistoryTest, DecodedObjectsCompareSemantically) {
  using metav1::Time;
  using metav1::Zone;
  auto pod = [](Time created, const char* cpu) {
    v1::Pod p;
    p.ObjectMeta.CreationTimestamp = created;
    v1::Container c;
    c.Name = "app";
    c.Resources.Requests["cpu"] = machinery::api::resource::MustParse(cpu);
    p.Spec.Containers.push_back(std::move(c));
    Revision r;
    r.Data.Object = machinery::runtime::Object::From(std::move(p));
    return r;
  };
  const Time utc = Time::Unix(1500000000, 0, Zone::kUTC);
  const Time local = utc.In(Zone::kLocal);
  const Time later = Time::Unix(1500000001, 0, Zone::kUTC);
  struct Case {
    const char* name;
    Revision a, b;
    bool equal;
  } cases[] = {
      {"one instant in two zones", pod(utc, "1"), pod(local, "1"), true},
      {"one amount written two ways", pod(utc, "1"), pod(utc, "1000m"), true},
      {"another instant", pod(utc, "1"), pod(later, "1"), false},
      {"another amount", pod(utc, "1"), pod(utc, "2"), false},
      {"an object against none", pod(utc, "1"), Revision{}, false},
      {"another kind", pod(utc, "1"),
       [] {
         Revision r;
         r.Data.Object = machinery::runtime::Object::From(v1::Service{});
         return r;
       }(),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualRevision(&c.a, &c.b), c.equal) << c.name;
    // The swapped call checks that equality does not depend on the order of the arguments, which
    // matters most where just one side has an object.
    EXPECT_EQ(EqualRevision(&c.b, &c.a), c.equal) << c.name;
  }
}

TEST_F(HistoryTest, CreateTakesTheNextNameOrReusesItsOwn) {
  Revision r = Raw("v1");
  // Another revision holds the name: the counter moves the name on.
  Revision other = Raw("other");
  // Puts different data under the very name that r hashes to without a counter, which forces the
  // collision.
  other.ObjectMeta.Name = ControllerRevisionName("db", HashControllerRevision(r, std::nullopt));
  client_->stored["ns/" + other.ObjectMeta.Name] = other;
  auto [created, err] = history_->CreateControllerRevision(parent_, r);
  ASSERT_FALSE(err) << err.Text();
  // The first name is taken by an unequal revision, so counter 1 goes into the hash and gives the
  // next name. The label keeps the hash without the counter, so it still describes the data.
  EXPECT_EQ(created.ObjectMeta.Name, ControllerRevisionName("db", HashControllerRevision(r, 1)));
  EXPECT_EQ(created.ObjectMeta.Labels.at(kControllerRevisionHashLabel),
            std::to_string(HashControllerRevision(r, std::nullopt)));

  // A create whose answer was lost and that is retried finds its own
  // revision under the name and reuses it: no twin under a counter name.
  FakeClient& c = *client_;
  c.stored.clear();
  // Emptied so that front() below is the first name tried in this part and not one from the
  // collision above.
  c.creates.clear();
  c.fail_creates = 1;
  // The error reaches the caller although the fake has stored the revision. The second call then
  // meets AlreadyExists, reads the stored revision, finds it equal and returns it.
  EXPECT_TRUE(history_->CreateControllerRevision(parent_, r).second);
  auto [again, err2] = history_->CreateControllerRevision(parent_, r);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(again.ObjectMeta.Name, c.creates.front());
  EXPECT_EQ(c.stored.size(), 1u);
}

TEST_F(HistoryTest, UpdateAdoptRelease) {
  Revision r = Raw("v1");
  // Raw numbers its revisions 1, so asking for the same number changes nothing and no request is
  // sent. Asking for 9 sends one.
  auto [same, err] = history_->UpdateControllerRevision(r, r.Revision);
  EXPECT_FALSE(err);
  EXPECT_EQ(client_->updates, 0);
  auto [bumped, err2] = history_->UpdateControllerRevision(r, 9);
  EXPECT_EQ(bumped.Revision, 9);
  EXPECT_EQ(client_->updates, 1);

  // Owned already (by anybody): refused without a request.
  EXPECT_TRUE(history_->AdoptControllerRevision(parent_, {"apps", "v1beta1", "StatefulSet"}, r).second);
  EXPECT_TRUE(client_->patches.empty());
  Revision orphan = r;
  // Without owner references the revision can be adopted. The expected patch adds the parent as
  // controller and also names the revision's own uid, which ties it to this object and not to a
  // later one of the same name.
  orphan.ObjectMeta.OwnerReferences.clear();
  orphan.ObjectMeta.UID = "rev-uid";
  EXPECT_FALSE(history_->AdoptControllerRevision(parent_, {"apps", "v1beta1", "StatefulSet"}, orphan).second);
  EXPECT_EQ(client_->patches.back(),
            R"({"metadata":{"ownerReferences":[{"apiVersion":"apps/v1beta1","kind":"StatefulSet","name":"db",)"
            R"("uid":"db-uid","controller":true,"blockOwnerDeletion":true}],"uid":"rev-uid"}})");

  client_->patch_error = Error(apierrors::NewNotFound({"apps", "controllerrevisions"}, "x"));
  auto [released, rerr] = history_->ReleaseControllerRevision(parent_, r);
  EXPECT_FALSE(released);
  EXPECT_FALSE(rerr);
}

// Gone or invalid counts as released; any other failure hands back the
// server's answer beside its error.
TEST_F(HistoryTest, ReleaseOutcomes) {
  Revision r = Raw("v1");
  r.ObjectMeta.Namespace = "ns";
  r.ObjectMeta.UID = "rev-uid";
  struct Case {
    const char* name;
    Error err;
    bool answer;
  };
  const apierrors::QualifiedResource revisions{"apps", "controllerrevisions"};
  const Case cases[] = {
      {"released", {}, true},
      {"gone", Error(apierrors::NewNotFound(revisions, r.ObjectMeta.Name)), false},
      {"invalid", Error(apierrors::NewInvalid(revisions, r.ObjectMeta.Name, {})), false},
      {"server down", Error(base::Unavailable("connection reset")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps patches across rounds, so the list is emptied for the size check of one patch
    // per release.
    client_->patches.clear();
    client_->patch_error = c.err;
    auto [released, err] = history_->ReleaseControllerRevision(parent_, r);
    EXPECT_EQ(released.has_value(), c.answer);
    if (released) EXPECT_EQ(released->ObjectMeta.Name, r.ObjectMeta.Name);
    const bool refused = c.err && !apierrors::IsNotFound(c.err) && !apierrors::IsInvalid(c.err);
    EXPECT_EQ(static_cast<bool>(err), refused);
    ASSERT_EQ(client_->patches.size(), 1u);
    // The owner entry is removed by the parent's uid, db-uid, while rev-uid names the revision
    // itself. The request is the same in every case; only the handling of the answer differs.
    EXPECT_EQ(client_->patches[0], R"({"metadata":{"ownerReferences":[{"$patch":"delete","uid":"db-uid"}],"uid":"rev-uid"}})");
  }
}

TEST_F(HistoryTest, ListingKeepsOrphansAndOwnRevisionsOnly) {
  // This indexer backs the lister that History holds, so objects added here are what
  // ListControllerRevisions finds.
  auto idx = factory_->Apps().V1beta1().ControllerRevisions().Informer()->GetIndexer();
  // Raw makes every revision owned by parent_; an empty owner_uid strips that reference to make an
  // orphan, another value replaces the owner's uid.
  auto put = [&](std::string name, std::string owner_uid, std::string app) {
    Revision r = Raw(name);
    r.ObjectMeta.Name = name;
    r.ObjectMeta.Namespace = "ns";
    r.ObjectMeta.Labels["app"] = app;
    if (owner_uid.empty()) {
      r.ObjectMeta.OwnerReferences.clear();
    } else {
      r.ObjectMeta.OwnerReferences[0].UID = owner_uid;
    }
    ASSERT_TRUE(idx->Add(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(r))).ok());
  };
  // One revision for each outcome: "own" and "orphan" are listed, "others" is dropped for its
  // foreign owner, and "unselected" for its label although the parent owns it.
  put("own", "db-uid", "db");
  put("orphan", "", "db");
  put("others", "other-uid", "db");
  put("unselected", "db-uid", "web");
  metav1::LabelSelector app_db{{{"app", "db"}}, {}};
  auto sel = metav1::LabelSelectorAsSelector(&app_db);
  ASSERT_TRUE(sel.ok());
  auto [list, err] = history_->ListControllerRevisions(parent_, *sel);
  ASSERT_FALSE(err) << err.Text();
  // A set makes the check independent of the order in which the lister returns the revisions.
  std::set<std::string> names;
  for (const auto& r : list) names.insert(r->ObjectMeta.Name);
  EXPECT_EQ(names, (std::set<std::string>{"own", "orphan"}));
}

TEST_F(HistoryTest, RenumberingRetriesAConflictOnTheCachedCopy) {
  Revision cached = Raw("v1");
  cached.ObjectMeta.Namespace = "ns";
  cached.ObjectMeta.ResourceVersion = "7";
  ASSERT_TRUE(factory_->Apps().V1beta1().ControllerRevisions().Informer()->GetIndexer()->Add(
      std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(cached))).ok());
  // The caller holds resource version 3 while the cache holds 7. The first attempt sends the
  // caller's copy, and after the conflict the cached one is sent with the new number set again.
  Revision stale = cached;
  stale.ObjectMeta.ResourceVersion = "3";
  client_->conflicts = 1;
  auto [r, err] = history_->UpdateControllerRevision(stale, 5);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(client_->sent.size(), 2u);
  EXPECT_EQ(client_->sent[0].ObjectMeta.ResourceVersion, "3");
  EXPECT_EQ(client_->sent[1].ObjectMeta.ResourceVersion, "7");
  EXPECT_EQ(client_->sent[1].Revision, 5);
  EXPECT_EQ(r.Revision, 5);

  // Conflicts all along: four attempts, then the last conflict.
  client_->sent.clear();
  // More conflicts than attempts, so no try can succeed and the limit on retries shows.
  client_->conflicts = 10;
  auto [gave_up, err2] = history_->UpdateControllerRevision(stale, 6);
  EXPECT_TRUE(apierrors::IsConflict(err2));
  EXPECT_EQ(client_->sent.size(), 4u);
}

}  // namespace
}  // namespace unicorv::pkg::controller::history
