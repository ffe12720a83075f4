/*
 * Calls the create, update, delete, naming and table hooks directly and checks the objects and
 * errors they leave behind. Widgets are built with NewWidget and handed to a hook by reference;
 * the hook writes into them, so the assertions read the same widget afterwards through AsWidget.
 * Fixture supplies a context with a namespace and a fake clock, which lets creation and deletion
 * times be compared exactly. Errors are compared by HTTP status through Code, by full text, or by
 * identity where an error must pass through untouched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/clock/clock.h"
#include "machinery/api/errors/errors.h"
#include "server/registry/generic/testing/widget.h"
#include "server/registry/rest/create.h"
#include "server/registry/rest/delete.h"
#include "server/registry/rest/meta.h"
#include "server/registry/rest/table.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::registry::rest {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace request = ::unicorv::server::endpoints::request;
using generic::testing::AsWidget;
using generic::testing::GracefulWidgetStrategy;
using generic::testing::NewWidget;
using generic::testing::Widget;
using generic::testing::WidgetStrategy;

// Yields the HTTP status an error carries, or 0 when it holds no API status. 0 therefore stands
// for success in the case tables, but an error of another sort gives 0 too, which is why some
// tests check the error itself as well.
int Code(const Error& err) {
  const auto* s = apierrors::AsStatusError(err);
  return s ? s->ErrStatus.Code : 0;
}

// A context in namespace "ns" on a fake clock.
struct Fixture {
  // Declared ahead of the context, which is given this clock's address: members are destroyed in
  // reverse order, so the clock outlives the context.
  base::clock::FakeClock clock;
  Context ctx;
  request::CancelFunc cancel;
  Fixture() {
    // The one hour is measured on the fake clock, so real time spent in a slow test does not use
    // it up.
    auto [c, cancel_fn] = request::WithTimeout(Context(), std::chrono::hours(1), &clock);
    ctx = request::WithNamespace(c, "ns");
    cancel = cancel_fn;
  }
  // Runs before the members are destroyed, so the timeout is cancelled while its clock still
  // exists.
  ~Fixture() { cancel(); }
};

TEST(NameGeneratorTest, AppendsFiveCharactersAndCutsLongBases) {
  SimpleNameGenerator gen;
  const std::string alphabet = "bcdfghjklmnpqrstvwxz0123456789";
  // The second number is how much of the base survives: "abcd" is kept whole and gives 4 + 5 = 9
  // characters, while 70 characters are cut to 58 and give 58 + 5 = 63.
  for (auto [base, prefix] : std::vector<std::pair<std::string, size_t>>{{"abcd", 4}, {std::string(70, 'x'), 58}}) {
    std::string name = gen.GenerateName(base);
    ASSERT_EQ(name.size(), prefix + 5) << base;
    EXPECT_EQ(name.substr(0, prefix), base.substr(0, prefix));
    // The suffix is random, so the test checks membership in the alphabet, not a fixed text.
    for (char c : name.substr(prefix)) EXPECT_NE(alphabet.find(c), std::string::npos) << name;
  }
}

TEST(BeforeCreateTest, FillsNamesNamespaceAndSystemFields) {
  Fixture f;
  WidgetStrategy strategy;
  auto obj = NewWidget("", "");
  // This reference is taken before the hook runs and read after it, so the test relies on
  // BeforeCreate and the strategy changing the record in place.
  Widget& w = AsWidget(obj);
  w.ObjectMeta.GenerateName = "gen-";
  // From here on the client sets fields that belong to the server. Each must be cleared or
  // replaced; kept deletion fields, for example, would make the new object look as if it were
  // already being deleted.
  w.ObjectMeta.UID = "client-uid";
  w.ObjectMeta.SelfLink = "/x";
  w.ObjectMeta.ClusterName = "other";
  w.ObjectMeta.DeletionTimestamp = metav1::Now();
  w.ObjectMeta.DeletionGracePeriodSeconds = 5;
  w.Status = "set by client";
  ASSERT_FALSE(BeforeCreate(strategy, f.ctx, *obj));
  EXPECT_EQ(w.ObjectMeta.Namespace, "ns");
  // The 4 characters of "gen-" plus a generated suffix of 5.
  EXPECT_EQ(w.ObjectMeta.Name.size(), 9u);
  EXPECT_EQ(w.ObjectMeta.Name.substr(0, 4), "gen-");
  EXPECT_NE(w.ObjectMeta.UID, "client-uid");
  EXPECT_FALSE(w.ObjectMeta.UID.empty());
  EXPECT_EQ(w.ObjectMeta.SelfLink, "");
  EXPECT_EQ(w.ObjectMeta.ClusterName, "");
  EXPECT_FALSE(w.ObjectMeta.DeletionTimestamp);
  EXPECT_FALSE(w.ObjectMeta.DeletionGracePeriodSeconds);
  EXPECT_EQ(w.Status, "");  // the strategy's preparation ran
  // The fake clock stands still between the hook and this line, so the creation time must match to
  // the second with no tolerance.
  auto ns = std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count();
  EXPECT_EQ(w.ObjectMeta.CreationTimestamp.UnixSeconds(), ns);

  // A given name wins over generateName; the request's UID is taken.
  auto named = NewWidget("ns", "given");
  AsWidget(named).ObjectMeta.GenerateName = "gen-";
  // The UID comes from the context here, whereas the first object, created without one there, was
  // given a new UID.
  ASSERT_FALSE(BeforeCreate(strategy, request::WithUID(f.ctx, "req-uid"), *named));
  EXPECT_EQ(AsWidget(named).ObjectMeta.Name, "given");
  EXPECT_EQ(AsWidget(named).ObjectMeta.UID, "req-uid");
}

TEST(BeforeCreateTest, NamespaceRulesAndValidation) {
  Fixture f;
  WidgetStrategy namespaced;
  WidgetStrategy cluster;
  cluster.namespaced = false;
  struct Case {
    const char* what;
    // Held by reference, so both strategies have to be declared before the case table and outlive
    // it.
    const WidgetStrategy& strategy;
    Context ctx;
    runtime::ObjectPtr obj;
    int code;
    // Checked for refused objects too: a mismatch leaves the namespace as the client sent it, and
    // a cluster-scoped create empties it.
    std::string ns_after;
  };
  // The 400 cases are namespace faults and the 422 cases are validation faults. A context without
  // a namespace is refused even though the object's namespace is empty as well: two empty values
  // do not count as a match.
  std::vector<Case> cases = {
      {"other namespace", namespaced, f.ctx, NewWidget("other", "a"), 400, "other"},
      {"no request namespace", namespaced, Context(), NewWidget("", "a"), 400, ""},
      {"cluster scoped drops it", cluster, f.ctx, NewWidget("ns", "a"), 0, ""},
      {"strategy refuses", namespaced, f.ctx, NewWidget("ns", "a", "invalid"), 422, "ns"},
      {"metadata refuses", namespaced, f.ctx, NewWidget("ns", "a/b"), 422, "ns"},
      {"no name at all", namespaced, f.ctx, NewWidget("ns", ""), 422, "ns"},
  };
  for (const Case& c : cases) {
    // The case is const but holds only a pointer to its widget, so the hook can still change the
    // widget that the next checks read.
    Error err = BeforeCreate(c.strategy, c.ctx, *c.obj);
    EXPECT_EQ(Code(err), c.code) << c.what << ": " << err.Text();
    EXPECT_EQ(AsWidget(c.obj).ObjectMeta.Namespace, c.ns_after) << c.what;
  }
  Error err = BeforeCreate(namespaced, f.ctx, *NewWidget("other", "a"));
  EXPECT_EQ(err.Text(), "the namespace of the provided object does not match the namespace sent on the request");
  // The strategy's errors come alone: the missing name is not reported beside them.
  err = BeforeCreate(namespaced, f.ctx, *NewWidget("ns", "", "invalid"));
  EXPECT_EQ(err.Text(), "Widget.testing.unicorv.io \"\" is invalid: color: Invalid value: \"invalid\": not a color");
}

TEST(CheckGeneratedNameErrorTest, OnlyGeneratedNamesBecomeRetryable) {
  WidgetStrategy strategy;
  Error exists = apierrors::ToError(apierrors::NewAlreadyExists({generic::testing::kGroup, "widgets"}, "a"));
  auto plain = NewWidget("ns", "a");
  // SameAs tests that the very error passed in comes back, not merely one with the same text.
  EXPECT_TRUE(CheckGeneratedNameError(strategy, exists, *plain).SameAs(exists));
  auto generated = NewWidget("ns", "gen-abcde");
  // A set GenerateName is what marks the name as generated. Another attempt would draw a new
  // suffix, so the collision is reported as a timeout that the client may retry.
  AsWidget(generated).ObjectMeta.GenerateName = "gen-";
  Error err = CheckGeneratedNameError(strategy, exists, *generated);
  EXPECT_TRUE(apierrors::IsServerTimeout(err));
  EXPECT_EQ(err.Text(),
            "The POST operation against Widget.testing.unicorv.io could not be completed at this time, please try "
            "again.");
  // A generated name alone is not enough: an error other than "already exists" passes through
  // unchanged.
  Error other = base::Internal("disk on fire");
  EXPECT_TRUE(CheckGeneratedNameError(strategy, other, *generated).SameAs(other));
}

TEST(BeforeUpdateTest, KeepsGenerationAndChecksImmutableFields) {
  Fixture f;
  WidgetStrategy strategy;
  auto old = NewWidget("ns", "a");
  AsWidget(old).ObjectMeta.Generation = 3;
  AsWidget(old).ObjectMeta.UID = "u1";
  AsWidget(old).ObjectMeta.ResourceVersion = "7";
  AsWidget(old).Status = "stored";
  auto obj = NewWidget("ns", "a", "blue");
  // The client's 9 must lose to the stored 3, so that a client cannot move the generation by
  // itself.
  AsWidget(obj).ObjectMeta.Generation = 9;
  AsWidget(obj).ObjectMeta.ResourceVersion = "7";
  AsWidget(obj).Status = "client";
  ASSERT_FALSE(BeforeUpdate(strategy, f.ctx, *obj, *old));
  EXPECT_EQ(AsWidget(obj).ObjectMeta.Generation, 3);
  // The update carried no UID; it is filled in from the stored object.
  EXPECT_EQ(AsWidget(obj).ObjectMeta.UID, "u1");
  EXPECT_EQ(AsWidget(obj).Status, "stored");

  auto renamed = NewWidget("ns", "b");
  // Repeats the stored version, which leaves the name as the difference under test.
  AsWidget(renamed).ObjectMeta.ResourceVersion = "7";
  Error err = BeforeUpdate(strategy, f.ctx, *renamed, *old);
  EXPECT_EQ(Code(err), 422) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("metadata.name"));
  // A namespace mismatch ends the update with a 400 before any field is validated, so it is not
  // reported as a 422.
  EXPECT_EQ(Code(BeforeUpdate(strategy, f.ctx, *NewWidget("other", "a"), *old)), 400);

  // The label rules run for the metadata and for its update: one cause.
  auto labelled = NewWidget("ns", "a");
  AsWidget(labelled).ObjectMeta.ResourceVersion = "7";
  // The spaces make this an invalid label value.
  AsWidget(labelled).ObjectMeta.Labels = {{"app", "not a value"}};
  err = BeforeUpdate(strategy, f.ctx, *labelled, *old);
  ASSERT_EQ(Code(err), 422) << err.Text();
  // Refers into the status held by err, so err must not be assigned again while the causes are
  // being read.
  const auto& causes = apierrors::AsStatusError(err)->ErrStatus.Details->Causes;
  ASSERT_EQ(causes.size(), 1u) << err.Text();
  EXPECT_EQ(causes[0].Field, "metadata.labels");
}

// The generic update checks alone: the list of metadata faults, or a 500 for
// a record that has no metadata to check.
TEST(BeforeUpdateTest, CommonFieldChecks) {
  WidgetStrategy strategy;
  auto old = NewWidget("ns", "a");
  AsWidget(old).ObjectMeta.ResourceVersion = "7";
  auto same = NewWidget("ns", "a");
  AsWidget(same).ObjectMeta.ResourceVersion = "7";
  // The two results are separate: the list holds faults in the metadata, and the error says that
  // the check could not be made at all.
  auto [none, ok_err] = ValidateCommonFields(strategy, *same, *old);
  EXPECT_FALSE(ok_err) << ok_err.Text();
  EXPECT_TRUE(none.empty());

  auto renamed = NewWidget("ns", "b");
  AsWidget(renamed).ObjectMeta.ResourceVersion = "7";
  auto [errs, err] = ValidateCommonFields(strategy, *renamed, *old);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "metadata.name");

  // A Status has no object metadata, so the accessor fails on it. It takes the place of the new
  // object first and of the old one second, to tell the two messages apart.
  auto bare = std::make_shared<runtime::Object>(runtime::Object::From(metav1::Status{}));
  struct Case {
    runtime::Object& obj;
    runtime::Object& old;
    std::string text;
  } cases[] = {{*bare, *old, "failed to get new object metadata: "},
               {*same, *bare, "failed to get old object metadata: "}};
  for (const Case& c : cases) {
    auto [list, failed] = ValidateCommonFields(strategy, c.obj, c.old);
    EXPECT_EQ(Code(failed), 500) << c.text;
    // Only the beginning of the message is fixed here; the accessor's own text follows it.
    EXPECT_THAT(failed.Text(), ::testing::HasSubstr(c.text));
    EXPECT_TRUE(list.empty());
  }
}

TEST(UpdatedObjectInfoTest, CopiesTheBodyAndRunsTransformersInOrder) {
  auto body = NewWidget("ns", "a", "red");
  AsWidget(body).ObjectMeta.UID = "u1";
  std::vector<std::string> seen;
  TransformFunc append = [&](const Context&, const ObjectPtr& obj, const ObjectPtr& old) -> ObjectResult {
    // Recording the old widget's colour shows that the transformer was handed the stored object;
    // the number of entries counts the transformer runs.
    seen.push_back(AsWidget(old).Color);
    AsWidget(obj).Color += "+";
    return {obj, {}};
  };
  // The same transformer is listed twice, so one call turns "red" into "red++".
  auto info = DefaultUpdatedObjectInfo(body, &generic::testing::Scheme(), {append, append});
  ASSERT_TRUE(info->Preconditions());
  EXPECT_EQ(*info->Preconditions()->UID, "u1");
  auto old = NewWidget("ns", "a", "stored");
  for (int i = 0; i < 2; i++) {  // every call starts from the body again
    auto [obj, err] = info->UpdatedObject(Context(), old);
    ASSERT_FALSE(err);
    EXPECT_EQ(AsWidget(obj).Color, "red++");
  }
  // The transformers worked on copies. Had they changed the body, the second call would have given
  // "red++++".
  EXPECT_EQ(AsWidget(body).Color, "red");
  // Two calls with two transformers each.
  EXPECT_EQ(seen.size(), 4u);

  TransformFunc fail = [](const Context&, const ObjectPtr&, const ObjectPtr&) -> ObjectResult {
    return {nullptr, base::Internal("patch failed")};
  };
  // The wrapped info's own two transformers run first, then the failing one; the last must not be
  // reached.
  auto wrapped = WrapUpdatedObjectInfo(info, {fail, append});
  EXPECT_EQ(*wrapped->Preconditions()->UID, "u1");
  auto [obj, err] = wrapped->UpdatedObject(Context(), old);
  EXPECT_EQ(err.Text(), "patch failed");
  // The 4 entries from before plus 2 from the inner chain. A seventh would mean that the
  // transformer after the failure ran as well.
  EXPECT_EQ(seen.size(), 6u);  // the failing step ended the chain

  // There is no UID to demand, first because there is no object and then because the object's UID
  // is empty, so no precondition is made.
  EXPECT_FALSE(DefaultUpdatedObjectInfo(nullptr, nullptr)->Preconditions());
  EXPECT_FALSE(DefaultUpdatedObjectInfo(NewWidget("ns", "a"), nullptr)->Preconditions());
}

TEST(BeforeDeleteTest, NonGracefulStrategyDeletesAtOnceButChecksPreconditions) {
  Fixture f;
  WidgetStrategy strategy;
  auto obj = NewWidget("ns", "a");
  AsWidget(obj).ObjectMeta.UID = "u1";
  metav1::DeleteOptions opts;
  // This strategy does not delete gracefully, so the 30 seconds have no effect and neither flag is
  // set.
  opts.GracePeriodSeconds = 30;
  auto r = BeforeDelete(strategy, f.ctx, *obj, &opts);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.graceful);
  EXPECT_FALSE(r.graceful_pending);

  // The UID check does not depend on graceful deletion: u2 against the recorded u1 is a conflict.
  opts.Preconditions = metav1::Preconditions{.UID = "u2"};
  r = BeforeDelete(strategy, f.ctx, *obj, &opts);
  EXPECT_EQ(Code(r.err), 409);
  EXPECT_EQ(r.err.Text(),
            "Operation cannot be fulfilled on Widget.testing.unicorv.io \"a\": the UID in the precondition (u2) does "
            "not match the UID in record (u1). The object might have been deleted and then recreated");
  // A refused delete must leave no deletion mark on the object.
  EXPECT_FALSE(AsWidget(obj).ObjectMeta.DeletionTimestamp);

  metav1::DeleteOptions bad;
  // An unknown policy makes the options themselves invalid, which gives a 422.
  bad.PropagationPolicy = "Sideways";
  EXPECT_EQ(Code(BeforeDelete(strategy, f.ctx, *obj, &bad).err), 422);
}

TEST(BeforeDeleteTest, GracePeriodsOnlyShorten) {
  Fixture f;
  GracefulWidgetStrategy strategy;
  // Read from the context's fake clock, so this is the same moment the hook sees in every call
  // below.
  const metav1::Time now = Now(f.ctx);

  auto fresh = NewWidget("ns", "a");
  AsWidget(fresh).ObjectMeta.Generation = 1;
  // No period is given, so the 30 seconds expected below come from the strategy.
  metav1::DeleteOptions none;
  auto r = BeforeDelete(strategy, f.ctx, *fresh, &none);
  EXPECT_TRUE(r.graceful);
  EXPECT_EQ(*AsWidget(fresh).ObjectMeta.DeletionGracePeriodSeconds, 30);
  // The deletion timestamp is the deadline, the present plus the grace period, and not the moment
  // of the request.
  EXPECT_EQ(AsWidget(fresh).ObjectMeta.DeletionTimestamp->UnixSeconds(), now.UnixSeconds() + 30);
  // Marking the object as being deleted raises its generation by one.
  EXPECT_EQ(AsWidget(fresh).ObjectMeta.Generation, 2);
  // The last generation there is stays.
  auto last = NewWidget("ns", "b");
  // One more would overflow the signed 64-bit value, so the generation stays where it is while the
  // deletion goes ahead.
  AsWidget(last).ObjectMeta.Generation = std::numeric_limits<int64_t>::max();
  metav1::DeleteOptions again;
  ASSERT_TRUE(BeforeDelete(strategy, f.ctx, *last, &again).graceful);
  EXPECT_EQ(AsWidget(last).ObjectMeta.Generation, std::numeric_limits<int64_t>::max());

  // Being deleted with 30 s recorded.
  auto deleting = [&] {
    // Builds a new widget per case, because BeforeDelete rewrites the period and the deadline.
    auto obj = NewWidget("ns", "a");
    AsWidget(obj).ObjectMeta.DeletionTimestamp = metav1::Time::Unix(now.UnixSeconds() + 30, 0);
    AsWidget(obj).ObjectMeta.DeletionGracePeriodSeconds = 30;
    return obj;
  };
  struct Case {
    std::optional<int64_t> requested;
    bool graceful, pending;
    // The deadline is in seconds after now.
    int64_t recorded_after, deadline_after;
  };
  // Only a period shorter than the recorded 30 changes anything. For 10, the deadline now + 30
  // goes back by 30 and forward by 10, to now + 10. Periods of 30 and 60 leave the record alone
  // and report the deletion as pending, as does a request that names no period. 0 moves the
  // deadline to now.
  for (const Case& c : std::vector<Case>{{10, true, false, 10, 10},
                                         {30, false, true, 30, 30},
                                         {60, false, true, 30, 30},
                                         {std::nullopt, false, true, 30, 30},
                                         {0, true, false, 0, 0}}) {
    auto obj = deleting();
    metav1::DeleteOptions opts;
    opts.GracePeriodSeconds = c.requested;
    auto res = BeforeDelete(strategy, f.ctx, *obj, &opts);
    std::string what = c.requested ? std::to_string(*c.requested) : "none";
    EXPECT_EQ(res.graceful, c.graceful) << what;
    EXPECT_EQ(res.graceful_pending, c.pending) << what;
    EXPECT_EQ(*AsWidget(obj).ObjectMeta.DeletionGracePeriodSeconds, c.recorded_after) << what;
    EXPECT_EQ(AsWidget(obj).ObjectMeta.DeletionTimestamp->UnixSeconds(), now.UnixSeconds() + c.deadline_after)
        << what;
    if (!c.requested) {
      // A request without a period has the recorded one written into its options.
      EXPECT_EQ(opts.GracePeriodSeconds, 30);
    }
  }

  auto due = deleting();
  // The recorded period decides here, not the timestamp, which is still 30 seconds ahead. With 0
  // recorded there is nothing left to wait for, so neither flag is set, even though 10 seconds are
  // requested.
  AsWidget(due).ObjectMeta.DeletionGracePeriodSeconds = 0;
  metav1::DeleteOptions opts;
  opts.GracePeriodSeconds = 10;
  r = BeforeDelete(strategy, f.ctx, *due, &opts);
  EXPECT_FALSE(r.graceful);
  EXPECT_FALSE(r.graceful_pending);
}

// Grace periods of any count of seconds: the deletion time is held to the
// times RFC 3339 writes with four digits of year, never an overflow.
TEST(BeforeDeleteTest, TheLongestGracePeriodsKeepTheDeletionTimeWritable) {
  Fixture f;
  GracefulWidgetStrategy strategy;
  const int64_t now = Now(f.ctx).UnixSeconds();
  constexpr int64_t kLatest = 253402300799;    // 9999-12-31T23:59:59Z
  constexpr int64_t kEarliest = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    std::optional<int64_t> recorded;  // a deletion under way with this period
    int64_t requested;
    int64_t deletion_at;
  };
  // The second case does not overflow: now plus the period is 366 days past kLatest, which fits in
  // 64 bits but needs a fifth digit of year. In the fourth, the first delete is held to kLatest;
  // taking off kMax and adding 10 lands far below kEarliest, so the lower bound applies.
  const Case cases[] = {
      {"the longest", std::nullopt, kMax, kLatest},
      {"a year past the last", std::nullopt, kLatest - now + 366 * 86400, kLatest},
      {"the most negative", std::nullopt, kMin, kEarliest},
      // The recorded time less the recorded period, plus the requested one.
      {"shortened from the longest", kMax, 10, kEarliest},
      {"shortened to the most negative", 30, kMin, kEarliest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = NewWidget("ns", "a");
    // The earlier deletion goes through the hook instead of being set by hand, so the second call
    // starts from the bounded timestamp that the first one wrote.
    if (c.recorded) {
      metav1::DeleteOptions first;
      first.GracePeriodSeconds = *c.recorded;
      ASSERT_TRUE(BeforeDelete(strategy, f.ctx, *obj, &first).graceful);
    }
    metav1::DeleteOptions opts;
    opts.GracePeriodSeconds = c.requested;
    auto r = BeforeDelete(strategy, f.ctx, *obj, &opts);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.graceful);
    // Only the timestamp is bounded; the period is recorded exactly as requested.
    EXPECT_EQ(*AsWidget(obj).ObjectMeta.DeletionGracePeriodSeconds, c.requested);
    EXPECT_EQ(AsWidget(obj).ObjectMeta.DeletionTimestamp->UnixSeconds(), c.deletion_at);
  }
}

TEST(TableConvertorTest, NameAndCreationOfEachItem) {
  DefaultTableConvertor conv({generic::testing::kGroup, "widgets"});
  // An empty list still gets its column definitions, just no rows.
  auto [empty, err] = conv.ConvertToTable(Context(), runtime::MakeObject(generic::testing::WidgetList{}), nullptr);
  ASSERT_FALSE(err);
  ASSERT_EQ(empty.ColumnDefinitions.size(), 2u);
  EXPECT_EQ(empty.ColumnDefinitions[0].Name, "Name");
  EXPECT_EQ(empty.ColumnDefinitions[1].Type, "date");
  EXPECT_TRUE(empty.Rows.empty());

  generic::testing::WidgetList list;
  for (const char* n : {"a", "b"}) {
    Widget w;
    w.ObjectMeta.Name = n;
    // The 500 nanoseconds and the local zone are there to be lost: the cell must show whole
    // seconds in UTC, whatever zone the test machine is in.
    w.ObjectMeta.CreationTimestamp = metav1::Time::Unix(1500000000, 500, metav1::Zone::kLocal);
    list.Items.push_back(w);
  }
  auto [table, err2] = conv.ConvertToTable(Context(), runtime::MakeObject(list), nullptr);
  ASSERT_FALSE(err2);
  ASSERT_EQ(table.Rows.size(), 2u);
  EXPECT_EQ(table.Rows[1].Cells[0].value, machinery::reflect::Value(std::string("b")));
  EXPECT_EQ(table.Rows[1].Cells[1].value, machinery::reflect::Value(std::string("2017-07-14T02:40:00Z")));

  // A Status is neither a list nor an object with metadata, so no row can be made from it.
  auto [none, err3] = conv.ConvertToTable(Context(), runtime::MakeObject(metav1::Status{}), nullptr);
  EXPECT_EQ(Code(err3), 406);
  EXPECT_EQ(err3.Text(), "the resource widgets.testing.unicorv.io does not support being converted to a Table");
}

TEST(GracefulDeleteAdapterTest, IgnoresOptionsAndDeletesAtOnce) {
  // A deleter that knows only a name and has no way to receive options.
  struct Plain : Deleter {
    ObjectResult Delete(const Context&, const std::string& name) const override { return {NewWidget("", name), {}}; }
  };
  GracefulDeleteAdapter adapter(std::make_shared<Plain>());
  metav1::DeleteOptions opts;
  opts.GracePeriodSeconds = 30;
  auto r = adapter.Delete(Context(), "a", &opts);
  // True although 30 seconds were requested: the adapter reports the plain delete as finished.
  EXPECT_TRUE(r.deleted_immediately);
  EXPECT_EQ(AsWidget(r.object).ObjectMeta.Name, "a");
}

}  // namespace
}  // namespace unicorv::server::registry::rest
