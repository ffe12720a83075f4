// The store's verbs end to end over a storage: create, read, update, watch,
// delete with grace periods and finalizers, and collection deletes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/testing/backend.h"
#include "server/registry/generic/testing/widget_store.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::registry::generic::registry {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace request = ::unicorv::server::endpoints::request;
using testing::AsWidget;
using testing::NewWidget;
using testing::Widget;
using testing::WidgetList;
using ::testing::HasSubstr;

// An error that carries no API status gives 0, so a check for 404 or 409 fails on it instead of
// following a null pointer.
int Code(const Error& err) {
  const auto* s = apierrors::AsStatusError(err);
  return s ? s->ErrStatus.Code : 0;
}

// Keeps the list's own order, so a comparison with a literal vector checks the order of the answer
// as well as its content. The cast is followed unchecked: the argument has to hold a WidgetList.
std::vector<std::string> Names(const ObjectPtr& list) {
  std::vector<std::string> out;
  for (const Widget& w : list->As<WidgetList>()->Items) out.push_back(w.ObjectMeta.Name);
  return out;
}

// Each TEST_P below runs once for each backend, and each run gets a fresh environment from SetUp,
// so names such as "a" or "pod" can be used again from test to test.
class StoreTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  void SetUp() override {
    env_ = testing::NewEnv(GetParam());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a storage
    // that did not start.
    ASSERT_TRUE(env_->started.ok()) << env_->started.ToString();
    // The namespace becomes part of each key: widget "pod" is stored at
    // /testing.unicorv.io/widgets/ns/pod, the path some tests use to reach the storage directly.
    ctx_ = request::WithNamespace(Context(), "ns");
  }

  // Stores made here share the environment's one storage, so two stores in a test see each other's
  // objects while their strategies, hooks and decorators stay apart.
  std::unique_ptr<Store> MakeStore(std::shared_ptr<const testing::WidgetStrategy> strategy,
                                   testing::WidgetStoreOptions opts = {}) {
    return testing::NewWidgetStore(env_->storage, std::move(strategy), opts);
  }

  // Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. A failed
  // create is reported and the test goes on with whatever object came back.
  ObjectPtr MustCreate(const Store& s, ObjectPtr obj) {
    auto [out, err] = s.Create(ctx_, obj, false);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  ObjectPtr MustGet(const Store& s, const std::string& name) {
    auto [out, err] = s.Get(ctx_, name, {});
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  // Sends the whole object as the new state. Its ResourceVersion decides what is tested: a current
  // one should pass, an old one should conflict, and an empty one asks for an unconditional
  // update.
  rest::UpdateResult UpdateTo(const Store& s, ObjectPtr obj) {
    // A copy, since obj is moved away in the same call that takes the name.
    std::string name = AsWidget(obj).ObjectMeta.Name;
    // Behind the watch cache the storage starts from the cached copy; let the
    // cache reach the version the update names first (a versioned read waits
    // for it), so that the test sees the store's answer, not the cache's lag.
    if (const std::string& rv = AsWidget(obj).ObjectMeta.ResourceVersion; !rv.empty()) {
      // The read's answer is dropped. If the object is missing or the read fails, the update that
      // follows is the one to report it.
      metav1::GetOptions at;
      at.ResourceVersion = rv;
      (void)s.Get(ctx_, name, at);
    }
    // The update info is a temporary that lives until the end of the full expression, which covers
    // the whole of this waiting Update. An asynchronous update has to be given the shared pointer
    // instead.
    return s.Update(ctx_, name, *rest::DefaultUpdatedObjectInfo(std::move(obj), &testing::Scheme()));
  }

  // The stores are locals of the test bodies and go before the fixture's members, so the
  // environment outlives each store that uses its storage.
  std::unique_ptr<testing::Env> env_;
  Context ctx_;
};

// Follows one object through create and get, then checks the errors for a duplicate, a missing
// name and requests from which no key can be made.
TEST_P(StoreTest, CreateGetAndNames) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  auto obj = NewWidget("", "");
  AsWidget(obj).ObjectMeta.GenerateName = "gen-";
  ObjectPtr created = MustCreate(*s, obj);
  const Widget& w = AsWidget(created);
  // Nine characters: the four of "gen-" and a generated suffix of five.
  EXPECT_EQ(w.ObjectMeta.Name.size(), 9u);
  EXPECT_EQ(w.ObjectMeta.Namespace, "ns");
  EXPECT_FALSE(w.ObjectMeta.ResourceVersion.empty());
  EXPECT_FALSE(w.ObjectMeta.UID.empty());

  ObjectPtr got = MustGet(*s, w.ObjectMeta.Name);
  // Compares the whole object, so the create's answer has to carry the version, UID and other
  // fields exactly as a later read returns them.
  EXPECT_EQ(AsWidget(got), w);

  auto [dup, err] = s->Create(ctx_, NewWidget("ns", w.ObjectMeta.Name), false);
  EXPECT_TRUE(apierrors::IsAlreadyExists(err)) << err.Text();
  EXPECT_EQ(err.Text(), "widgets.testing.unicorv.io \"" + w.ObjectMeta.Name + "\" already exists");

  auto [missing, get_err] = s->Get(ctx_, "nope", {});
  EXPECT_TRUE(apierrors::IsNotFound(get_err));
  EXPECT_EQ(get_err.Text(), "widgets.testing.unicorv.io \"nope\" not found");

  struct Case {
    Context ctx;
    std::string name;
    std::string text;
  };
  // The three ways a key cannot be made: no namespace in the context, an empty name, and a name
  // that cannot be a path segment. Each is a 400 and not a 404, because the request is refused
  // before there is a key to look up.
  for (const Case& c : std::vector<Case>{{Context(), "a", "Namespace parameter required."},
                                         {ctx_, "", "Name parameter required."},
                                         {ctx_, "a%b", "Name parameter invalid: \"a%b\": may not contain '%'"}}) {
    auto [o, e] = s->Get(c.ctx, c.name, {});
    EXPECT_EQ(Code(e), 400) << c.name;
    EXPECT_EQ(e.Text(), c.text);
  }
}

// The three widgets differ in color, a field, and in tier, a label, so that each selector alone
// matches two of them and both together match one.
TEST_P(StoreTest, ListWithSelectors) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  for (auto [name, color, tier] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "red", "front"}, {"b", "blue", "front"}, {"c", "red", "back"}}) {
    auto obj = NewWidget("ns", name, color);
    AsWidget(obj).ObjectMeta.Labels = {{"tier", tier}};
    MustCreate(*s, obj);
  }
  // An object in a second namespace shows whether a list stays inside the namespace of its
  // request.
  auto other_ctx = request::WithNamespace(Context(), "other");
  ASSERT_FALSE(s->Create(other_ctx, NewWidget("other", "z"), false).second);

  auto list = [&](const Context& ctx, std::string label, std::string field) {
    metainternalversion::ListOptions opts;
    if (!label.empty()) opts.LabelSelector = *machinery::labels::Parse(label);
    if (!field.empty()) opts.FieldSelector = *machinery::fields::ParseSelector(field);
    auto [l, err] = s->List(ctx, &opts);
    EXPECT_FALSE(err) << err.Text();
    // A failed list becomes an empty vector, so it shows as a mismatch at the caller and not as a
    // crash on a null list.
    return l ? Names(l) : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list(ctx_, "", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(list(ctx_, "tier=front", ""), (V{"a", "b"}));
  // Both selectors have to hold: tier=front leaves a and b, color=red leaves a and c, and only a
  // is in both.
  EXPECT_EQ(list(ctx_, "tier=front", "color=red"), (V{"a"}));
  EXPECT_EQ(list(ctx_, "", "metadata.name=c"), (V{"c"}));
  // A single name that does not exist gives an empty list, not the 404 that a get of the same name
  // answers.
  EXPECT_EQ(list(ctx_, "", "metadata.name=zz"), V{});
  // Without a namespace the single-name read falls back to the collection.
  EXPECT_EQ(list(Context(), "", "metadata.name=z"), (V{"z"}));
  // Without a namespace the key root is the bare prefix, so the list spans namespaces: three
  // widgets in "ns" and one in "other".
  EXPECT_EQ(list(Context(), "", "").size(), 4u);
  auto [l, err] = s->List(ctx_, nullptr);
  ASSERT_FALSE(err);
  EXPECT_FALSE(l->As<WidgetList>()->ListMeta.ResourceVersion.empty());
}

// Takes one object through the version rules in turn: current version, stale version, no version,
// wrong UID, and at last an object that does not exist. The strategy's flags are switched on the
// way.
TEST_P(StoreTest, UpdateChecksVersionsAndPreconditions) {
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  // The test keeps its pointer to the strategy the store uses, so changing a flag between requests
  // changes how the same store answers.
  strategy->allow_unconditional_update = false;
  auto s = MakeStore(strategy);
  ObjectPtr created = MustCreate(*s, NewWidget("ns", "a"));

  // Changes a copy, because `created` has to keep the first version for the stale update below.
  auto next = std::make_shared<runtime::Object>(*created);
  AsWidget(next).Color = "blue";
  rest::UpdateResult r = UpdateTo(*s, next);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.created);
  EXPECT_EQ(AsWidget(r.object).Color, "blue");
  EXPECT_NE(AsWidget(r.object).ObjectMeta.ResourceVersion, AsWidget(created).ObjectMeta.ResourceVersion);

  // The version read first is stale now.
  auto stale = std::make_shared<runtime::Object>(*created);
  AsWidget(stale).Color = "green";
  r = UpdateTo(*s, stale);
  // The stored object has moved on to a newer version, so the update that names the first one is a
  // conflict and "green" is not written.
  EXPECT_EQ(Code(r.err), 409);
  EXPECT_EQ(r.err.Text(),
            "Operation cannot be fulfilled on widgets.testing.unicorv.io \"a\": the object has been modified; please "
            "apply your changes to the latest version and try again");

  // A new widget has no ResourceVersion. While unconditional updates are not allowed that is a
  // validation error, 422, and not a conflict.
  auto unversioned = NewWidget("ns", "a", "green");
  r = UpdateTo(*s, unversioned);
  EXPECT_EQ(Code(r.err), 422);
  EXPECT_THAT(r.err.Text(), HasSubstr("metadata.resourceVersion: Invalid value: 0: must be specified for an update"));
  strategy->allow_unconditional_update = true;
  // The same request as the refused one. With the flag set, the missing version no longer matters
  // and the stored state is replaced.
  r = UpdateTo(*s, NewWidget("ns", "a", "green"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsWidget(MustGet(*s, "a")).Color, "green");

  // A UID that the stored object does not have.
  auto other_uid = std::make_shared<runtime::Object>(*r.object);
  // The copy comes from the latest answer, so its version is current and the UID alone can cause
  // the 409.
  AsWidget(other_uid).ObjectMeta.UID = "not-the-uid";
  r = UpdateTo(*s, other_uid);
  EXPECT_EQ(Code(r.err), 409) << r.err.Text();

  // An update of a missing object is a 404 until the strategy allows it to create. The same
  // request then succeeds and reports `created`, with a UID given to the new object.
  r = UpdateTo(*s, NewWidget("ns", "missing"));
  EXPECT_EQ(Code(r.err), 404);
  strategy->allow_create_on_update = true;
  r = UpdateTo(*s, NewWidget("ns", "missing"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.created);
  EXPECT_FALSE(AsWidget(r.object).ObjectMeta.UID.empty());
}

// Eight writers add one ten times each to a number kept in Color. The end value is 80 only if each
// conflicting try was made again from the newer state; one lost update would leave 79.
TEST_P(StoreTest, ConcurrentUpdatesAllLand) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  MustCreate(*s, NewWidget("ns", "counter", "0"));
  constexpr int kWriters = 8, kEach = 10;
  // Each step reads the latest state: the storage's retries never lose one.
  rest::TransformFunc increment = [](const Context&, const ObjectPtr&, const ObjectPtr& old) -> ObjectResult {
    auto next = std::make_shared<runtime::Object>(*old);
    AsWidget(next).Color = std::to_string(std::stoi(AsWidget(old).Color) + 1);
    return {next, {}};
  };
  // There is no object to send: the new state comes from the transform alone, which gets the
  // stored object as its third argument. One info serves the eight threads because the transform
  // keeps no state of its own.
  auto info = rest::DefaultUpdatedObjectInfo(nullptr, nullptr, {increment});
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.emplace_back([&] {
      for (int j = 0; j < kEach; j++) {
        rest::UpdateResult r = s->Update(ctx_, "counter", *info);
        EXPECT_FALSE(r.err) << r.err.Text();
      }
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the final read.
  writers.clear();
  EXPECT_EQ(AsWidget(MustGet(*s, "counter")).Color, std::to_string(kWriters * kEach));
}

// Checks that a UID precondition guards the delete, and then the two forms of a delete's answer: a
// Status by default, the object itself with ReturnDeletedObject.
TEST_P(StoreTest, DeleteChecksUIDAndAnswersStatusOrObject) {
  auto strategy = std::make_shared<testing::WidgetStrategy>();
  auto s = MakeStore(strategy);
  ObjectPtr created = MustCreate(*s, NewWidget("ns", "a"));
  metav1::DeleteOptions opts;
  opts.Preconditions = metav1::Preconditions{.UID = "other"};
  rest::DeleteResult d = s->Delete(ctx_, "a", &opts);
  EXPECT_EQ(Code(d.err), 409);
  EXPECT_THAT(d.err.Text(), HasSubstr("the UID in the precondition (other) does not match the UID in record"));
  // The refused delete must have left the object in place.
  MustGet(*s, "a");

  opts.Preconditions->UID = AsWidget(created).ObjectMeta.UID;
  d = s->Delete(ctx_, "a", &opts);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);
  // The cast gives null for another type, so the assertion after it also proves that the answer is
  // a Status and not the widget.
  const auto* status = d.object->As<metav1::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Status_, "Success");
  EXPECT_EQ(status->Details->Name, "a");
  // Kind carries the resource name "widgets" here, not the type name Widget.
  EXPECT_EQ(status->Details->Kind, "widgets");
  EXPECT_EQ(status->Details->Group, testing::kGroup);
  EXPECT_EQ(status->Details->UID, AsWidget(created).ObjectMeta.UID);

  d = s->Delete(ctx_, "a", nullptr);
  EXPECT_EQ(Code(d.err), 404);
  EXPECT_EQ(d.err.Text(), "widgets.testing.unicorv.io \"a\" not found");

  // Switched between requests, while nothing else is using the store; a store that serves requests
  // is not to be changed.
  s->ReturnDeletedObject = true;
  MustCreate(*s, NewWidget("ns", "b", "blue"));
  d = s->Delete(ctx_, "b", nullptr);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(AsWidget(d.object).Color, "blue");
}

// Deletes the same object with periods of 30, 60, 10 and 0 seconds. Only a shorter period moves
// the deadline, and zero removes the object at once.
TEST_P(StoreTest, GracefulDeletionOnlyShortens) {
  auto s = MakeStore(std::make_shared<testing::GracefulWidgetStrategy>());
  MustCreate(*s, NewWidget("ns", "pod"));
  metav1::DeleteOptions opts;
  opts.GracePeriodSeconds = 30;
  rest::DeleteResult d = s->Delete(ctx_, "pod", &opts);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  const Widget& marked = AsWidget(d.object);
  ASSERT_TRUE(marked.ObjectMeta.DeletionTimestamp);
  EXPECT_EQ(marked.ObjectMeta.DeletionGracePeriodSeconds, 30);
  // Kept to compare with the later deletes: it is the time of the first delete plus its 30
  // seconds.
  const int64_t deadline = marked.ObjectMeta.DeletionTimestamp->UnixSeconds();
  // The tolerance of 5 seconds allows for the time that passes between the delete and this check.
  EXPECT_NEAR(deadline - metav1::Now().UnixSeconds(), 30, 5);

  // A longer period is pending and changes nothing.
  opts.GracePeriodSeconds = 60;
  d = s->Delete(ctx_, "pod", &opts);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  ObjectPtr stored = MustGet(*s, "pod");
  EXPECT_EQ(AsWidget(stored).ObjectMeta.DeletionGracePeriodSeconds, 30);
  EXPECT_EQ(AsWidget(stored).ObjectMeta.DeletionTimestamp->UnixSeconds(), deadline);

  // A create of the same name is told why it clashes.
  auto [dup, err] = s->Create(ctx_, NewWidget("ns", "pod"), false);
  // The message gets a prefix, but the error keeps its kind, so clients that test for
  // AlreadyExists still recognise it.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("object is being deleted: "));
  EXPECT_TRUE(apierrors::IsAlreadyExists(err));

  opts.GracePeriodSeconds = 10;
  d = s->Delete(ctx_, "pod", &opts);
  ASSERT_FALSE(d.err);
  // The new deadline counts from the first delete, not from now. With that delete at time T the
  // deadline was T+30 and becomes T+10, exactly 20 less, however long the test took in between.
  EXPECT_EQ(AsWidget(MustGet(*s, "pod")).ObjectMeta.DeletionTimestamp->UnixSeconds(), deadline - 20);

  opts.GracePeriodSeconds = 0;
  d = s->Delete(ctx_, "pod", &opts);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);
  EXPECT_TRUE(apierrors::IsNotFound(s->Get(ctx_, "pod", {}).second));

  // Someone else removes it between our update and our removal: still a
  // success, built from the last state we read.
  ObjectPtr again = MustCreate(*s, NewWidget("ns", "pod"));
  // The hook runs right after the store's next update, which is the one that marks the object for
  // deletion. It removes the key through the storage itself, so the store's own removal then finds
  // nothing.
  env_->AfterNextUpdate([this] {
    ASSERT_FALSE(env_->storage->Delete(ctx_, "/testing.unicorv.io/widgets/ns/pod", NewWidget("", ""), nullptr));
  });
  d = s->Delete(ctx_, "pod", &opts);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);
  const auto* st = d.object->As<metav1::Status>();
  ASSERT_NE(st, nullptr);
  // The UID can only come from the state read before the object went, since nothing is stored
  // under the key any more.
  EXPECT_EQ(st->Details->UID, AsWidget(again).ObjectMeta.UID);
}

// A delete only marks an object that has finalizers. Each later update may take some away, and the
// update that leaves none also removes the object.
TEST_P(StoreTest, FinalizersHoldTheObjectUntilTheLastGoes) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  auto obj = NewWidget("ns", "a");
  AsWidget(obj).ObjectMeta.Finalizers = {"testing.unicorv.io/x", "testing.unicorv.io/y"};
  // A known start value, because marking the object for deletion raises the generation by one,
  // from 1 to 2.
  AsWidget(obj).ObjectMeta.Generation = 1;
  MustCreate(*s, obj);

  rest::DeleteResult d = s->Delete(ctx_, "a", nullptr);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  ObjectPtr held = MustGet(*s, "a");
  EXPECT_TRUE(AsWidget(held).ObjectMeta.DeletionTimestamp);
  // This strategy asks for no grace, so the period is 0 and only the finalizers keep the object.
  EXPECT_EQ(AsWidget(held).ObjectMeta.DeletionGracePeriodSeconds, 0);
  EXPECT_EQ(AsWidget(held).ObjectMeta.Generation, 2);

  auto one_left = std::make_shared<runtime::Object>(*held);
  AsWidget(one_left).ObjectMeta.Finalizers = {"testing.unicorv.io/y"};
  rest::UpdateResult r = UpdateTo(*s, one_left);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Read again for the version written by the last update; the next one would otherwise be stale.
  // That the read succeeds also shows that one finalizer is enough to hold the object.
  ObjectPtr still = MustGet(*s, "a");

  auto none_left = std::make_shared<runtime::Object>(*still);
  AsWidget(none_left).ObjectMeta.Finalizers.clear();
  // A change made together with the last finalizer's removal, so that the check below can tell the
  // sent object from the one stored before.
  AsWidget(none_left).Color = "sent";
  r = UpdateTo(*s, none_left);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.created);
  EXPECT_EQ(AsWidget(r.object).Color, "sent");  // the object the client sent
  EXPECT_TRUE(apierrors::IsNotFound(s->Get(ctx_, "a", {}).second));
}

// The propagation policy decides which finalizer a delete leaves: orphaning sets "orphan",
// foreground sets "foregroundDeletion", background sets none and so deletes at once. A policy in
// the request overrides the strategy's default.
TEST_P(StoreTest, GarbageCollectionFinalizersFollowThePolicy) {
  auto s = MakeStore(std::make_shared<testing::OrphaningWidgetStrategy>());
  auto finalizers = [&](const std::string& name) { return AsWidget(MustGet(*s, name)).ObjectMeta.Finalizers; };
  using V = std::vector<std::string>;

  // The strategy orphans by default.
  MustCreate(*s, NewWidget("ns", "rs"));
  // No options, so the strategy's default applies. The finalizer it adds is what keeps the object,
  // although its grace period is 0.
  rest::DeleteResult d = s->Delete(ctx_, "rs", nullptr);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  EXPECT_EQ(finalizers("rs"), V{"orphan"});
  EXPECT_EQ(AsWidget(d.object).ObjectMeta.DeletionGracePeriodSeconds, 0);

  MustCreate(*s, NewWidget("ns", "bg"));
  metav1::DeleteOptions background;
  background.PropagationPolicy = "Background";
  d = s->Delete(ctx_, "bg", &background);
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.deleted_immediately);

  MustCreate(*s, NewWidget("ns", "fg"));
  metav1::DeleteOptions foreground;
  foreground.PropagationPolicy = "Foreground";
  ASSERT_FALSE(s->Delete(ctx_, "fg", &foreground).err);
  EXPECT_EQ(finalizers("fg"), V{"foregroundDeletion"});
  metav1::DeleteOptions orphan;
  orphan.PropagationPolicy = "Orphan";
  // The object is already being deleted. A second delete with another policy still swaps its
  // finalizer instead of adding a second one.
  d = s->Delete(ctx_, "fg", &orphan);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  EXPECT_EQ(finalizers("fg"), V{"orphan"});
  // Background takes the "orphan" finalizer away. Nothing holds the object then, and the same call
  // deletes it.
  d = s->Delete(ctx_, "fg", &background);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);

  // The older form of the policy: orphanDependents false overrides the
  // strategy's default, true replaces a foreground finalizer by "orphan".
  MustCreate(*s, NewWidget("ns", "od"));
  metav1::DeleteOptions keep_dependents;
  // An optional flag: unset leaves the choice to the strategy, so an explicit false differs from
  // saying nothing.
  keep_dependents.OrphanDependents = false;
  d = s->Delete(ctx_, "od", &keep_dependents);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);
  MustCreate(*s, NewWidget("ns", "fo"));
  ASSERT_FALSE(s->Delete(ctx_, "fo", &foreground).err);
  metav1::DeleteOptions orphan_dependents;
  orphan_dependents.OrphanDependents = true;
  d = s->Delete(ctx_, "fo", &orphan_dependents);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  EXPECT_EQ(finalizers("fo"), V{"orphan"});

  // With garbage collection off the finalizers are never touched.
  auto off = MakeStore(std::make_shared<testing::OrphaningWidgetStrategy>(), {.garbage_collection = false});
  MustCreate(*off, NewWidget("ns", "plain"));
  // Both the strategy's default and this option would add a finalizer if garbage collection were
  // on, so an immediate delete shows that neither was applied.
  d = off->Delete(ctx_, "plain", &foreground);
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.deleted_immediately);
}

// Records the arguments of each TTLFunc call, then checks that the returned time reached the
// storage and that an error from the function ends the create.
TEST_P(StoreTest, TTLIsAskedOnCreateAndUpdate) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  std::vector<std::pair<int64_t, bool>> calls;
  s->TTLFunc = [&](runtime::Object&, int64_t existing, bool update) -> std::pair<uint64_t, Error> {
    calls.emplace_back(existing, update);
    return {3600u, {}};
  };
  ObjectPtr created = MustCreate(*s, NewWidget("ns", "ev"));
  auto next = std::make_shared<runtime::Object>(*created);
  AsWidget(next).Color = "blue";
  ASSERT_FALSE(UpdateTo(*s, next).err);
  // One call for the create and one for the update.
  ASSERT_EQ(calls.size(), 2u);
  // A create has no earlier time to live, so it passes 0 and false.
  EXPECT_EQ(calls[0], std::make_pair(int64_t{0}, false));
  // Only the flag is checked for the update: the remaining time it is given depends on how much
  // has passed since the create.
  EXPECT_TRUE(calls[1].second);
  // The update kept the object's time to live.
  EXPECT_GT(env_->TTL("/testing.unicorv.io/widgets/ns/ev"), 3000u);

  s->TTLFunc = [](runtime::Object&, int64_t, bool) -> std::pair<uint64_t, Error> {
    return {0, base::InvalidArgument("no TTL for you")};
  };
  // The function's error reaches the caller with its text unchanged.
  EXPECT_EQ(s->Create(ctx_, NewWidget("ns", "ev2"), false).second.Text(), "no TTL for you");
}

// Ten widgets match the selector and one does not. Three workers share the deletes, and an item
// that has already gone by its turn counts as deleted.
TEST_P(StoreTest, DeleteCollectionDeletesWhatTheListHad) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>(), {.delete_collection_workers = 3});
  for (int i = 0; i < 10; i++) MustCreate(*s, NewWidget("ns", "w" + std::to_string(i)));
  MustCreate(*s, NewWidget("ns", "keep", "blue"));
  // One of them goes between the list and its delete: not an error.
  env_->AfterNextList([this] { ASSERT_FALSE(env_->storage->Delete(ctx_, "/testing.unicorv.io/widgets/ns/w3", NewWidget("", ""), nullptr)); });
  metainternalversion::ListOptions lo;
  lo.FieldSelector = *machinery::fields::ParseSelector("color=red");
  auto [list, err] = s->DeleteCollection(ctx_, nullptr, &lo);
  ASSERT_FALSE(err) << err.Text();
  // The answer is the list as it was read before the deletes, so it still names w3, which the hook
  // removed: ten and not nine.
  EXPECT_EQ(Names(list).size(), 10u);
  auto [left, lerr] = s->List(ctx_, nullptr);
  EXPECT_EQ(Names(left), std::vector<std::string>{"keep"});
}

// Covers two ways a collection delete ends early: an item's delete that fails, and a request that
// was over before it began.
TEST_P(StoreTest, DeleteCollectionStopsAtTheFirstFailure) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>(), {.delete_collection_workers = 1});
  for (int i = 0; i < 5; i++) MustCreate(*s, NewWidget("ns", "w" + std::to_string(i)));
  metav1::DeleteOptions opts;
  // No stored object has this UID, so the first item tried is refused, and its 409 becomes the
  // answer of the whole call.
  opts.Preconditions = metav1::Preconditions{.UID = "no-such-uid"};
  auto [list, err] = s->DeleteCollection(ctx_, &opts, nullptr);
  EXPECT_EQ(Code(err), 409) << err.Text();
  auto [left, lerr] = s->List(ctx_, nullptr);
  EXPECT_EQ(Names(left).size(), 5u);

  // A request that has ended deletes nothing and says why.
  auto [cctx, cancel] = request::WithCancel(ctx_);
  // Cancelled before the call, so the result does not depend on how far the deletes would have
  // got.
  cancel();
  auto [l2, err2] = s->DeleteCollection(cctx, nullptr, nullptr);
  EXPECT_TRUE(err2);
  std::tie(left, lerr) = s->List(ctx_, nullptr);
  EXPECT_EQ(Names(left).size(), 5u);
}

// Watches by label, then by name, then through a decorator that fails, over the same stored
// objects.
TEST_P(StoreTest, WatchFiltersAndDecorates) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  metainternalversion::ListOptions opts;
  opts.LabelSelector = *machinery::labels::Parse("watched=yes");
  auto [w, err] = s->Watch(ctx_, &opts);
  ASSERT_FALSE(err) << err.Text();
  auto watched = NewWidget("ns", "a");
  AsWidget(watched).ObjectMeta.Labels = {{"watched", "yes"}};
  // Created before the matching widget, so if the filter let it through, it would be the first
  // event taken and the name check would fail.
  MustCreate(*s, NewWidget("ns", "ignored"));
  MustCreate(*s, watched);
  auto ev = w->ResultChan().Take();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "ADDED");
  EXPECT_EQ(AsWidget(ev->object).ObjectMeta.Name, "a");
  w->Stop();

  // A field selector on the name watches that one key.
  metainternalversion::ListOptions one;
  one.FieldSelector = *machinery::fields::ParseSelector("metadata.name=ignored");
  auto [single, serr] = s->Watch(ctx_, &one);
  ASSERT_FALSE(serr) << serr.Text();
  // Nothing is written after this watch starts: a watch without a version begins with the objects
  // that exist, so the stored one arrives as its first event.
  auto first = single->ResultChan().Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(AsWidget(first->object).ObjectMeta.Name, "ignored");
  single->Stop();

  // The decorator fails on its third object: two events, an ERROR, the end.
  int seen = 0;
  // "ns" holds two widgets when the watch starts, a and ignored. They are calls one and two; the
  // widget created below is the third and meets the error.
  s->Decorator = [&](runtime::Object& obj) -> Error {
    if (++seen == 3) return base::Internal("cannot decorate");
    obj.As<Widget>()->Status = "decorated";
    return {};
  };
  auto [dw, derr] = s->Watch(ctx_, nullptr);
  ASSERT_FALSE(derr);
  for (int i = 0; i < 2; i++) {
    auto e = dw->ResultChan().Take();
    ASSERT_TRUE(e);
    EXPECT_EQ(AsWidget(e->object).Status, "decorated");
  }
  // A second store on the same storage, without the decorator. A create through `s` would run the
  // decorator on its own answer as well and upset the count.
  auto plain = MakeStore(std::make_shared<testing::WidgetStrategy>());
  MustCreate(*plain, NewWidget("ns", "third"));
  auto e = dw->ResultChan().Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "ERROR");
  const auto* st = e->object->As<metav1::Status>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Reason, "InternalError");
  EXPECT_EQ(st->Code, 500);
  // An empty result means the channel is closed: the watch ends after its ERROR event.
  EXPECT_FALSE(dw->ResultChan().Take());
  dw->Stop();
}

// A create of an object with pending initializers stores it first and then waits until they are
// done or the request ends. Both ends are tried, each with a second thread because the create
// blocks.
TEST_P(StoreTest, CreateWaitsForInitializers) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  auto obj = NewWidget("ns", "init");
  AsWidget(obj).ObjectMeta.Initializers = metav1::Initializers{.Pending = std::vector<metav1::Initializer>{{"first.testing.unicorv.io"}}};
  ObjectResult result;
  std::jthread creator([&] { result = s->Create(ctx_, obj, false); });
  // Wait for the object to be stored, then finish its initialization.
  ObjectPtr stored;
  metainternalversion::ListOptions all;
  // Asks for objects that are still uninitialized too; the loop below has to see the widget while
  // its create is still waiting.
  all.IncludeUninitialized = true;
  for (;;) {
    auto [l, err] = s->List(ctx_, &all);
    if (!Names(l).empty()) break;
    std::this_thread::yield();
  }
  stored = MustGet(*s, "init");
  auto done = std::make_shared<runtime::Object>(*stored);
  // Clearing the initializers is what completes the object and lets the waiting create answer.
  AsWidget(done).ObjectMeta.Initializers.reset();
  ASSERT_FALSE(UpdateTo(*s, done).err);
  // The creator thread writes `result`, so it must be joined before the test reads it.
  creator.join();
  ASSERT_FALSE(result.second) << result.second.Text();
  EXPECT_FALSE(AsWidget(result.first).ObjectMeta.Initializers);

  // A request that ends stops the wait.
  auto pending = NewWidget("ns", "stuck");
  AsWidget(pending).ObjectMeta.Initializers = metav1::Initializers{.Pending = std::vector<metav1::Initializer>{{"first.testing.unicorv.io"}}};
  auto [cctx, cancel_fn] = request::WithCancel(ctx_);
  // A variable of its own for the lambda to capture, since capturing a structured binding is not
  // allowed before C++20.
  request::CancelFunc cancel = cancel_fn;
  std::jthread canceller([&] {
    // Cancels only once the object can be read. By then the create has stored it, so the
    // cancellation meets the wait and not an earlier step.
    for (;;) {
      auto [o, err] = s->Get(ctx_, "stuck", {});
      if (!err) break;
      std::this_thread::yield();
    }
    cancel();
  });
  auto [out, err] = s->Create(cctx, pending, false);
  EXPECT_TRUE(err);
}

// An initializer reports failure by an update that sets a Result. That update itself succeeds; the
// failure goes to the waiting create, and the object is removed.
TEST_P(StoreTest, FailedInitializationFailsTheCreateAndRemovesTheObject) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  auto obj = NewWidget("ns", "init");
  AsWidget(obj).ObjectMeta.Initializers = metav1::Initializers{.Pending = std::vector<metav1::Initializer>{{"first.testing.unicorv.io"}}};
  ObjectResult result;
  std::jthread creator([&] { result = s->Create(ctx_, obj, false); });
  ObjectPtr stored;
  for (;;) {
    auto [o, err] = s->Get(ctx_, "init", {});
    if (!err) {
      stored = o;
      break;
    }
    std::this_thread::yield();
  }
  auto failed = std::make_shared<runtime::Object>(*stored);
  metav1::Status why;
  why.Status_ = metav1::kStatusFailure;
  why.Message = "the first initializer refused it";
  why.Reason = "Forbidden";
  why.Code = 403;
  // Pending is left as it was: the Result alone marks the initialization as failed.
  AsWidget(failed).ObjectMeta.Initializers->Result = why;
  rest::UpdateResult r = UpdateTo(*s, failed);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.created);
  creator.join();
  EXPECT_EQ(result.second.Text(), "the first initializer refused it");
  // The create answers with the code and message of the stored Status, not with an error of its
  // own.
  EXPECT_EQ(Code(result.second), 403);
  EXPECT_TRUE(apierrors::IsNotFound(s->Get(ctx_, "init", {}).second));
}

// Hands out the names it is given, in turn, the last one for ever.
class ScriptedNames final : public testing::WidgetStrategy {
 public:
  explicit ScriptedNames(std::vector<std::string> names) : names_(std::move(names)) {}
  std::string GenerateName(const std::string& base) const override {
    ++asked_;
    // Stops at the last index: with four names, calls one to four take indexes 0 to 3 and later
    // calls stay at 3. The list must not be empty, as size() - 1 would wrap around.
    return base + names_[std::min(next_++, names_.size() - 1)];
  }
  int asked() const { return asked_; }

 private:
  const std::vector<std::string> names_;
  // Mutable because GenerateName is const in the strategy's interface. The counters are not
  // synchronized, so only one create at a time may generate names.
  mutable size_t next_ = 0;
  mutable int asked_ = 0;
};

// A generated name that is taken is made anew in the server; only when every
// try collides does the client get the retryable 500 ServerTimeout. A name
// the client chose is never replaced.
TEST_P(StoreTest, GeneratedNameCollisionsAreRetriedWithFreshNamesThenAnsweredServerTimeout) {
  // The first create takes aaaaa. The second is refused with aaaaa twice and succeeds with bbbbb,
  // which makes four names asked for in all.
  auto strategy = std::make_shared<ScriptedNames>(std::vector<std::string>{"aaaaa", "aaaaa", "aaaaa", "bbbbb"});
  auto s = MakeStore(strategy);
  auto generated = [] {
    auto obj = NewWidget("ns", "");
    AsWidget(obj).ObjectMeta.GenerateName = "gen-";
    return obj;
  };
  EXPECT_EQ(AsWidget(MustCreate(*s, generated())).ObjectMeta.Name, "gen-aaaaa");
  EXPECT_EQ(AsWidget(MustCreate(*s, generated())).ObjectMeta.Name, "gen-bbbbb");
  EXPECT_EQ(strategy->asked(), 4);

  // Every try taken: the answer the client retries on.
  auto [none, err] = s->Create(ctx_, generated(), false);
  // Five tries for one create, each given the last name, bbbbb, which is already taken.
  EXPECT_EQ(strategy->asked(), 4 + 5);
  const auto* st = apierrors::AsStatusError(err);
  ASSERT_TRUE(st) << err.Text();
  EXPECT_EQ(st->ErrStatus.Code, 500);
  EXPECT_EQ(st->ErrStatus.Reason, apierrors::kReasonServerTimeout);
  ASSERT_TRUE(st->ErrStatus.Details);
  // Zero tells the client that it need not wait before it tries again.
  EXPECT_EQ(st->ErrStatus.Details->RetryAfterSeconds, 0);
  EXPECT_EQ(err.Text(),
            "The POST operation against Widget.testing.unicorv.io could not be completed at this time, please try "
            "again.");

  // Both a name and a generateName: the name is kept, and not made anew.
  auto named = generated();
  AsWidget(named).ObjectMeta.Name = "gen-aaaaa";
  auto [dup, dup_err] = s->Create(ctx_, named, false);
  // The object still has a GenerateName, so the clash is answered with the retryable 500 and not
  // with a 409, although no new name was asked for.
  EXPECT_EQ(Code(dup_err), 500);
  EXPECT_EQ(strategy->asked(), 9);
}

// Holds what is posted to it until the test runs it.
class HeldExecutor final : public base::Executor {
 public:
  // Only queues the task, so the test can see that a call returned without an answer. The mutex
  // lets a storage post from a thread of its own.
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    posted_.push_back(std::move(f));
  }
  // Runs what was posted, and what that posts, until `answered`.
  template <typename T>
  void RunUntil(const std::optional<T>& answered) {
    while (!answered) {
      std::function<void()> f;
      {
        base::MutexLock l(mu_);
        // An empty queue with no answer fails the test at once instead of looping. Each step must
        // therefore have queued its follow-up by the time it ends.
        ASSERT_FALSE(posted_.empty()) << "waits with nothing posted";
        f = std::move(posted_.front());
        posted_.pop_front();
      }
      // Runs outside the lock, because the task may post its follow-up to this same executor and
      // would otherwise wait for a lock its own thread holds.
      f();
    }
  }

 private:
  base::Mutex mu_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
};

// Writes without waiting run what follows each store call on the executor
// they are given, the store's answer posted there: an update, a delete that
// finalizers hold, the update that removes the last finalizer and so
// deletes, a collection delete (its list and each delete; one narrowed to
// a name too), a create whose generated name is made anew after a refusal.
TEST_P(StoreTest, WritesWithoutWaitingGoOnOnTheirExecutor) {
  if (GetParam() == testing::Backend::kMemory) GTEST_SKIP() << "the memory storage answers on the calling thread";
  auto strategy = std::make_shared<ScriptedNames>(std::vector<std::string>{"aaaaa", "aaaaa", "bbbbb"});
  auto s = MakeStore(strategy);
  auto obj = NewWidget("ns", "a");
  // One finalizer is enough to make the later delete an update that marks the object, and the
  // removal of that finalizer a delete.
  AsWidget(obj).ObjectMeta.Finalizers = {"testing.unicorv.io/x"};
  ObjectPtr created = MustCreate(*s, obj);
  auto then = std::make_shared<HeldExecutor>();

  auto next = std::make_shared<runtime::Object>(*created);
  AsWidget(next).Color = "blue";
  std::optional<rest::UpdateResult> u;
  s->UpdateAsync(ctx_, "a", rest::DefaultUpdatedObjectInfo(next, &testing::Scheme()), then,
                 [&](rest::UpdateResult r) { u = std::move(r); });
  // The answer is written by a callback that runs only inside RunUntil, on this thread, so it
  // needs no lock.
  EXPECT_FALSE(u) << "answered before its executor ran";
  then->RunUntil(u);
  ASSERT_FALSE(u->err) << u->err.Text();
  EXPECT_EQ(AsWidget(u->object).Color, "blue");

  std::optional<rest::DeleteResult> d;
  s->DeleteAsync(ctx_, "a", std::nullopt, then, [&](rest::DeleteResult r) { d = std::move(r); });
  EXPECT_FALSE(d) << "answered before its executor ran";
  then->RunUntil(d);
  ASSERT_FALSE(d->err) << d->err.Text();
  EXPECT_FALSE(d->deleted_immediately);
  EXPECT_TRUE(AsWidget(d->object).ObjectMeta.DeletionTimestamp);

  // Starts from the delete's answer, which has the version written by the marking, so the update
  // does not conflict.
  auto none_left = std::make_shared<runtime::Object>(*d->object);
  AsWidget(none_left).ObjectMeta.Finalizers.clear();
  // Must be emptied first: RunUntil returns at once when the optional still holds the previous
  // answer.
  u.reset();
  s->UpdateAsync(ctx_, "a", rest::DefaultUpdatedObjectInfo(none_left, &testing::Scheme()), then,
                 [&](rest::UpdateResult r) { u = std::move(r); });
  then->RunUntil(u);
  ASSERT_FALSE(u->err) << u->err.Text();
  EXPECT_TRUE(apierrors::IsNotFound(s->Get(ctx_, "a", {}).second));

  for (int i = 0; i < 4; i++) MustCreate(*s, NewWidget("ns", "c" + std::to_string(i)));
  std::optional<ObjectResult> gone;
  // Narrowed to one name, its list is that name's read.
  metainternalversion::ListOptions one;
  one.FieldSelector = *machinery::fields::ParseSelector("metadata.name=c3");
  // The count before the call; if it is the same afterwards, no step of the delete read the name
  // by blocking its thread.
  const int waited = env_->WaitingReadsToList();
  s->DeleteCollectionAsync(ctx_, std::nullopt, one, then, [&](ObjectResult r) { gone = std::move(r); });
  EXPECT_FALSE(gone) << "a collection delete of one name answered before its executor ran";
  then->RunUntil(gone);
  ASSERT_FALSE(gone->second) << gone->second.Text();
  EXPECT_EQ(Names(gone->first), (std::vector<std::string>{"c3"}));
  EXPECT_EQ(env_->WaitingReadsToList(), waited) << "the name was read waiting for the store";
  gone.reset();
  s->DeleteCollectionAsync(ctx_, std::nullopt, std::nullopt, then, [&](ObjectResult r) { gone = std::move(r); });
  EXPECT_FALSE(gone) << "answered before its executor ran";
  then->RunUntil(gone);
  ASSERT_FALSE(gone->second) << gone->second.Text();
  // c3 went with the narrowed delete, so three of the four widgets are left to list.
  EXPECT_EQ(Names(gone->first), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_TRUE(Names(s->List(ctx_, nullptr).first).empty());

  auto generated = [] {
    auto obj = NewWidget("ns", "");
    AsWidget(obj).ObjectMeta.GenerateName = "gen-";
    return obj;
  };
  EXPECT_EQ(AsWidget(MustCreate(*s, generated())).ObjectMeta.Name, "gen-aaaaa");
  std::optional<ObjectResult> c;
  s->CreateAsync(ctx_, generated(), false, then, [&](ObjectResult r) { c = std::move(r); });
  EXPECT_FALSE(c) << "answered before its executor ran";
  then->RunUntil(c);
  ASSERT_FALSE(c->second) << c->second.Text();
  EXPECT_EQ(AsWidget(c->first).ObjectMeta.Name, "gen-bbbbb");
  // Only the objects without a name ask for one: the first create once, the asynchronous one
  // twice, refused with aaaaa and stored with bbbbb.
  EXPECT_EQ(strategy->asked(), 3);
}

// Runs what is posted to it on a thread of its own, one at a time, and
// tells when it has run some and holds none.
class ThreadExecutor final : public base::Executor {
 public:
  // thread_ is the last member declared and so the last initialized: the mutex, the queue and the
  // counters exist before Run starts to use them.
  ThreadExecutor() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~ThreadExecutor() override {
    // The stop is requested first and the waiter woken under the lock. The worker then either sees
    // the stop when it checks its condition, or is already waiting and gets the notification; it
    // cannot miss both and sleep on.
    thread_.request_stop();
    base::MutexLock l(mu_);
    cv_.NotifyAll();
  }
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    posted_.push_back(std::move(f));
    cv_.NotifyAll();
  }
  // Whether it ran more than `ran` tasks and is idle, within a guard long
  // past any store's answer.
  bool IdleAfter(int ran) {
    base::MutexLock l(mu_);
    // Being idle is not enough, as the executor is also idle before the expected task is posted.
    // The run count has to pass the caller's earlier value as well.
    return cv_.WaitFor(l, std::chrono::seconds(30),
                       [&]() REQUIRES(mu_) { return ran_ > ran && !running_ && posted_.empty(); });
  }
  // Take this count before the action whose task is awaited. Taken later, it might already include
  // that task, and IdleAfter would wait its full 30 seconds for another.
  int ran() {
    base::MutexLock l(mu_);
    return ran_;
  }

 private:
  void Run(std::stop_token stop) {
    base::MutexLock l(mu_);
    for (;;) {
      cv_.Wait(l, [&]() REQUIRES(mu_) { return stop.stop_requested() || !posted_.empty(); });
      // Leaves only with an empty queue, so tasks posted before the stop still run.
      if (posted_.empty()) return;
      auto f = std::move(posted_.front());
      posted_.pop_front();
      // Set under the same lock that empties the queue, so IdleAfter cannot take a running task
      // for an idle executor.
      running_ = true;
      l.Unlock();
      f();
      // Drops the task's captures before the lock is taken again and the run is counted. Their
      // destructors may run code that posts, and once the executor reports idle they are gone.
      f = nullptr;
      l.Lock();
      running_ = false;
      ++ran_;
      cv_.NotifyAll();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  int ran_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: it goes first
};

// A create waiting for its object's initializers (other parties, as slow
// as they like) holds no thread of its executor meanwhile: the executor is
// idle once the store answered, and the answer comes once the initializers
// are done, or the request ends.
TEST_P(StoreTest, CreateWaitingForInitializersHoldsNoThread) {
  if (GetParam() == testing::Backend::kMemory) GTEST_SKIP() << "the memory storage's watches need a waiting reader";
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  auto then = std::make_shared<ThreadExecutor>();
  auto pending = [](const std::string& name) {
    auto obj = NewWidget("ns", name);
    AsWidget(obj).ObjectMeta.Initializers =
        metav1::Initializers{.Pending = std::vector<metav1::Initializer>{{"first.testing.unicorv.io"}}};
    return obj;
  };
  // Guards `c`, which the callback writes on the executor's thread and the test reads on its own.
  base::Mutex mu;
  std::optional<ObjectResult> c;
  s->CreateAsync(ctx_, pending("init"), false, then, [&](ObjectResult r) {
    base::MutexLock l(mu);
    c = std::move(r);
  });
  ASSERT_TRUE(then->IdleAfter(0)) << "a task of the executor waits for the initializers";
  {
    base::MutexLock l(mu);
    EXPECT_FALSE(c) << "answered before its initializers were done";
  }
  auto done = std::make_shared<runtime::Object>(*MustGet(*s, "init"));
  AsWidget(done).ObjectMeta.Initializers.reset();
  // Read before the update, since the event that wakes the waiting create can reach the executor
  // before UpdateTo returns.
  const int before = then->ran();
  ASSERT_FALSE(UpdateTo(*s, done).err);
  ASSERT_TRUE(then->IdleAfter(before));
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(c) << "no answer once the initializers were done";
    ASSERT_FALSE(c->second) << c->second.Text();
    EXPECT_FALSE(AsWidget(c->first).ObjectMeta.Initializers);
    // Emptied so that the second create's answer cannot be confused with this one.
    c.reset();
  }

  // The request's end ends the wait, with the request's error.
  auto [cctx, cancel_fn] = request::WithCancel(ctx_);
  request::CancelFunc cancel = cancel_fn;
  const int updated = then->ran();
  s->CreateAsync(cctx, pending("stuck"), false, then, [&](ObjectResult r) {
    base::MutexLock l(mu);
    c = std::move(r);
  });
  // The second create is stored and its follow-up has run; from here on only the request's end can
  // bring its answer.
  ASSERT_TRUE(then->IdleAfter(updated));
  {
    base::MutexLock l(mu);
    EXPECT_FALSE(c) << "answered before the request ended";
  }
  // Read before the cancel for the same reason as above: the end of the wait is a new task on the
  // executor.
  const int stored = then->ran();
  cancel();
  ASSERT_TRUE(then->IdleAfter(stored));
  base::MutexLock l(mu);
  ASSERT_TRUE(c) << "no answer once the request ended";
  EXPECT_TRUE(c->second);
  EXPECT_FALSE(c->first);
}

// Exports the same object twice. The default form drops its identity, with name, namespace, UID,
// version and creation time; the exact form keeps the name and namespace.
TEST_P(StoreTest, ExportClearsWhatBelongsToThisCluster) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  auto obj = NewWidget("ns", "");
  AsWidget(obj).ObjectMeta.GenerateName = "gen-";
  ObjectPtr created = MustCreate(*s, obj);
  const std::string name = AsWidget(created).ObjectMeta.Name;
  auto [loose, err] = s->Export(ctx_, name, {});
  ASSERT_FALSE(err) << err.Text();
  const metav1::ObjectMeta& m = AsWidget(loose).ObjectMeta;
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.Namespace, "");
  EXPECT_EQ(m.UID, "");
  EXPECT_EQ(m.ResourceVersion, "");
  EXPECT_TRUE(m.CreationTimestamp.IsZero());
  auto [exact, err2] = s->Export(ctx_, name, {.Exact = true});
  ASSERT_FALSE(err2);
  EXPECT_EQ(AsWidget(exact).ObjectMeta.Name, name);
  EXPECT_EQ(AsWidget(exact).ObjectMeta.Namespace, "ns");
}

// The hooks run on what the store wrote, and the decorator on what it
// answers; a failing hook fails the request, but what was written stays.
TEST_P(StoreTest, HooksAndDecoratorRunOnWhatTheStoreAnswers) {
  auto s = MakeStore(std::make_shared<testing::WidgetStrategy>());
  std::vector<std::string> ran;
  s->AfterCreate = [&](runtime::Object& o) -> Error {
    ran.push_back("create " + o.As<Widget>()->ObjectMeta.Name);
    // The color is the trigger: only a widget made with "refused" fails, so the same hook serves
    // the successful create first.
    if (o.As<Widget>()->Color == "refused") return base::InvalidArgument("after create refused");
    return {};
  };
  s->AfterUpdate = [&](runtime::Object& o) -> Error {
    ran.push_back("update " + o.As<Widget>()->ObjectMeta.Name);
    return {};
  };
  s->AfterDelete = [&](runtime::Object& o) -> Error {
    ran.push_back("delete " + o.As<Widget>()->ObjectMeta.Name);
    return {};
  };
  s->Decorator = [](runtime::Object& o) -> Error {
    // The decorator gets a list as one object, not item by item. The cast gives null for the other
    // type, so both forms are tried.
    if (auto* w = o.As<Widget>()) w->Status = "decorated";
    if (auto* l = o.As<WidgetList>()) {
      for (Widget& w : l->Items) w.Status = "decorated";
    }
    return {};
  };
  // Without it the delete would answer with a Status, which has no widget to show the decorator's
  // mark.
  s->ReturnDeletedObject = true;

  ObjectPtr created = MustCreate(*s, NewWidget("ns", "a"));
  EXPECT_EQ(AsWidget(created).Status, "decorated");
  EXPECT_EQ(AsWidget(MustGet(*s, "a")).Status, "decorated");
  auto [list, lerr] = s->List(ctx_, nullptr);
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(list->As<WidgetList>()->Items.size(), 1u);
  EXPECT_EQ(list->As<WidgetList>()->Items[0].Status, "decorated");

  auto next = std::make_shared<runtime::Object>(*created);
  AsWidget(next).Color = "blue";
  rest::UpdateResult r = UpdateTo(*s, next);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsWidget(r.object).Status, "decorated");

  rest::DeleteResult d = s->Delete(ctx_, "a", nullptr);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);
  EXPECT_EQ(AsWidget(d.object).Status, "decorated");
  // One hook for each write and in the order of the writes; the get and the list in between run
  // none.
  EXPECT_EQ(ran, (std::vector<std::string>{"create a", "update a", "delete a"}));

  // The object is stored before its hook refuses it.
  auto [refused, err] = s->Create(ctx_, NewWidget("ns", "b", "refused"), false);
  EXPECT_EQ(err.Text(), "after create refused");
  EXPECT_EQ(AsWidget(MustGet(*s, "b")).Color, "refused");
}

// Runs the suite over the backends that Backends() returns. gtest uses the returned name as a
// suffix, so each has to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(testing::Backends()),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace unicorv::server::registry::generic::registry
