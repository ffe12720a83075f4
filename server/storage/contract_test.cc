// The values that cross the storage contract: errors, resource version
// parsing, key coverage, high-water marks, preconditions and predicates.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/api/types.h"
#include "server/storage/errors.h"
#include "server/storage/interfaces.h"
#include "server/storage/selection_predicate.h"
#include "server/storage/util.h"

namespace unicorv::server::storage {
namespace {

namespace api = ::unicorv::pkg::api;

// StorageError text, codes and predicates are checked together, along with errors that only
// resemble a StorageError.
TEST(StorageErrorTest, TextAndCodeTests) {
  // Text prints every member even when it is unset, so the text ends in a bare space after the
  // last colon.
  EXPECT_EQ(NewKeyNotFoundError("/registry/pods/a/b", 7).Text(),
            "StorageError: key not found, Code: 1, Key: /registry/pods/a/b, ResourceVersion: 7, AdditionalErrorMsg: ");
  // Code 9 is outside the table: CodeMessage gives "" and the text keeps its shape with nothing
  // before the first comma.
  EXPECT_EQ(StorageError(9, "k", 0).Text(), "StorageError: , Code: 9, Key: k, ResourceVersion: 0, AdditionalErrorMsg: ");

  struct Case {
    Error err;
    int code;
  } cases[] = {
      {NewKeyNotFoundError("k", 0), kCodeKeyNotFound},
      {NewKeyExistsError("k", 0), kCodeKeyExists},
      {NewResourceVersionConflictsError("k", 0), kCodeResourceVersionConflicts},
      {NewInvalidObjError("k", "why"), kCodeInvalidObject},
      {NewUnreachableError("k", 0), kCodeUnreachable},
  };
  // Each error goes through all five predicates, so a predicate that also answered for a
  // neighbouring code would fail here, not only one that missed its own.
  for (const auto& c : cases) {
    EXPECT_EQ(IsKeyNotFound(c.err), c.code == kCodeKeyNotFound) << c.err.Text();
    EXPECT_EQ(IsKeyExists(c.err), c.code == kCodeKeyExists) << c.err.Text();
    EXPECT_EQ(IsResourceVersionConflict(c.err), c.code == kCodeResourceVersionConflicts) << c.err.Text();
    EXPECT_EQ(IsInvalidObject(c.err), c.code == kCodeInvalidObject) << c.err.Text();
    EXPECT_EQ(IsServerUnreachable(c.err), c.code == kCodeUnreachable) << c.err.Text();
  }
  // Other kinds of error, and no error, are none of them.
  for (const Error& other : {Error(), NewInternalError("boom"), Error(base::NotFound("key not found"))}) {
    // The last of the three carries the very words "key not found" and still fails the test,
    // because the predicates go by the error's type and code, not by its text.
    EXPECT_FALSE(IsKeyNotFound(other));
    EXPECT_FALSE(IsKeyExists(other));
  }
  EXPECT_TRUE(IsInternalError(NewInternalError("boom")));
  EXPECT_EQ(NewInternalError("boom").Text(), "boom");
  // As a plain status the code still says what happened.
  EXPECT_EQ(NewKeyNotFoundError("k", 0).ToStatus().code(), base::Code::kNotFound);
}

TEST(ResourceVersionTest, WatchAndListParsing) {
  // Empty text and any run of zeros read as version 0 without an error.
  for (const char* zero : {"", "0", "00"}) {
    auto [v, err] = ParseWatchResourceVersion(zero);
    EXPECT_FALSE(err) << zero;
    EXPECT_EQ(v, 0u);
  }
  // The largest unsigned 64-bit number still parses; the last entry of the bad list below is one
  // higher and must overflow into an error.
  auto [v, err] = ParseWatchResourceVersion("18446744073709551615");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, UINT64_MAX);
  // A sign is refused even when the number would fit, so "+1" is as malformed as "-1".
  for (const char* bad : {"-1", "abc", "+1", "1x", "18446744073709551616"}) {
    auto [_, e] = ParseWatchResourceVersion(bad);
    ASSERT_TRUE(IsInvalidError(e)) << bad;
    // As gives the typed error, through which the single field error and the member it blames can
    // be read.
    const auto* inv = e.As<InvalidError>();
    ASSERT_EQ(inv->Errs.size(), 1u);
    EXPECT_EQ(inv->Errs[0].field, "resourceVersion");
    EXPECT_NE(e.Text().find(std::string("\"") + bad + "\""), std::string::npos) << e.Text();
  }

  EXPECT_EQ(*ParseListResourceVersion(""), 0u);
  EXPECT_EQ(*ParseListResourceVersion("0"), 0u);
  EXPECT_EQ(*ParseListResourceVersion("42"), 42u);
  // The list parser reports a malformed version as a plain status, where the watch parser gives an
  // InvalidError.
  auto bad = ParseListResourceVersion("abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "parsing \"abc\": invalid syntax");
}

// A prefix covers a key only at a segment boundary: "/a" covers "/a" and "/a/b" but not "/ab", and
// "/a/" does not cover the shorter "/a".
TEST(KeyHasPathPrefixTest, Coverage) {
  struct Case {
    const char* key;
    const char* prefix;
    bool want;
  } cases[] = {
      {"/a/b", "/a/", true},  {"/a", "/a", true},   {"/ab", "/a", false},
      {"/a/b", "/a", true},   {"/registry/pods/ns2", "/registry/pods/ns", false},
      {"/b", "/a", false},    {"/a", "/a/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyHasPathPrefix(c.key, c.prefix), c.want) << c.key << " " << c.prefix;
}

// Update answers true only for a value above all earlier ones, so repeating 5 or offering 4 after
// it is refused and 6 wins.
TEST(HighWaterMarkTest, OneWinnerPerMaximum) {
  HighWaterMark m;
  EXPECT_TRUE(m.Update(5));
  EXPECT_FALSE(m.Update(5));
  EXPECT_FALSE(m.Update(4));
  EXPECT_TRUE(m.Update(6));

  HighWaterMark shared;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  // Eight threads offer the same value. Each true adds 1 to the counter, so a sum of 1 shows that
  // the compare and the store act as one step.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { winners += shared.Update(100); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// The name is fixed to "a"; the metadata.name selectors further down rely on it.
runtime::ObjectPtr PodWith(std::string uid, std::map<std::string, std::string> labels = {}) {
  api::Pod p;
  p.ObjectMeta.Name = "a";
  p.ObjectMeta.UID = std::move(uid);
  p.ObjectMeta.Labels = std::move(labels);
  return runtime::MakeObject(std::move(p));
}

TEST(PreconditionsTest, UIDCheck) {
  auto pod = PodWith("u1");
  // Null preconditions ask for nothing, so no error comes back whatever the object holds.
  EXPECT_FALSE(CheckPreconditions("/k", nullptr, *pod));
  Preconditions same{std::string("u1")};
  EXPECT_FALSE(CheckPreconditions("/k", &same, *pod));
  Preconditions other{std::string("u2")};
  Error err = CheckPreconditions("/k", &other, *pod);
  ASSERT_TRUE(IsInvalidObject(err));
  EXPECT_EQ(err.As<StorageError>()->AdditionalErrorMsg, "Precondition failed: UID in precondition: u2, UID in object meta: u1");
  // An empty object (a missing key read under ignore-not-found) fails any UID.
  auto empty = PodWith("");
  // The empty UID is compared like any other and differs from "u2"; it does not count as unknown.
  EXPECT_TRUE(IsInvalidObject(CheckPreconditions("/k", &other, *empty)));
  // An object without metadata cannot be checked.
  runtime::ObjectPtr bare = runtime::MakeObject(api::PodSpec{});
  Error bare_err = CheckPreconditions("/k", &other, *bare);
  ASSERT_TRUE(IsInternalError(bare_err));
  EXPECT_TRUE(bare_err.Text().starts_with("can't enforce preconditions &{UID:u2} on un-introspectable object "))
      << bare_err.Text();
  EXPECT_EQ(NewInternalErrorf("{} of {}", "part", 3).As<InternalError>()->Reason, "part of 3");
}

TEST(SelectionPredicateTest, MatchingRules) {
  int calls = 0;
  SelectionPredicate p;
  p.IncludeUninitialized = true;
  // The counter shows when the predicate asks for attributes. The UID "uninit" is this test's own
  // mark for an uninitialized object.
  p.GetAttrs = [&](runtime::Object& o) -> base::Result<Attrs> {
    ++calls;
    auto* pod = o.As<api::Pod>();
    return Attrs{pod->ObjectMeta.Labels, {{"metadata.name", pod->ObjectMeta.Name}}, pod->ObjectMeta.UID == "uninit"};
  };
  // Empty: no attribute call.
  EXPECT_TRUE(*p.Matches(*PodWith("x")));
  // With no selectors and uninitialized objects allowed, the predicate is empty and must answer
  // without the cost of reading attributes.
  EXPECT_EQ(calls, 0);

  // Match-everything selectors without uninitialized objects is not empty.
  p.IncludeUninitialized = false;
  EXPECT_FALSE(p.Empty());
  EXPECT_FALSE(*p.Matches(*PodWith("uninit")));
  EXPECT_TRUE(*p.Matches(*PodWith("x")));
  // Two matches made two calls: the attributes are read once for each match, also when the answer
  // is no.
  EXPECT_EQ(calls, 2);

  p.Label = *labels::Parse("app=web");
  p.Field = *fields::ParseSelector("metadata.name=a");
  EXPECT_TRUE(*p.Matches(*PodWith("x", {{"app", "web"}})));
  EXPECT_FALSE(*p.Matches(*PodWith("x", {{"app", "db"}})));
  // The label still matches, but the pod is named "a", so the failing field selector alone
  // decides: both selectors must hold.
  p.Field = *fields::ParseSelector("metadata.name=b");
  EXPECT_FALSE(*p.Matches(*PodWith("x", {{"app", "web"}})));

  // An attribute error is the match's error, and the filter refuses it.
  p.GetAttrs = [](runtime::Object&) -> base::Result<Attrs> { return base::Internal("no attrs"); };
  EXPECT_FALSE(p.Matches(*PodWith("x")).ok());
  // The filter can only answer yes or no, so the error that Matches reports becomes a no here.
  EXPECT_FALSE(SimpleFilter(p)(*PodWith("x")));
  EXPECT_TRUE(SimpleFilter(EverythingPredicate())(*PodWith("x")));
}

TEST(SelectionPredicateTest, SingleAndIndex) {
  SelectionPredicate p;
  p.IndexFields = {"spec.nodeName"};
  p.Field = *fields::ParseSelector("spec.nodeName=alpha,metadata.name=web");
  // Only fields listed in IndexFields are offered as index values, so metadata.name=web is left
  // out although it is an exact match too.
  EXPECT_EQ(p.MatcherIndex(), (std::vector<MatchValue>{{"spec.nodeName", "alpha"}}));
  EXPECT_EQ(p.MatchesSingle(), std::make_pair(std::string("web"), true));
  // An inequality pins no single value, so it can serve neither as an index lookup nor as the name
  // of one object.
  p.Field = *fields::ParseSelector("spec.nodeName!=alpha");
  EXPECT_TRUE(p.MatcherIndex().empty());
  EXPECT_FALSE(p.MatchesSingle().second);
  // The selector would accept a missing node name, since "" is not "alpha"; the uninitialized flag
  // is what refuses the object.
  EXPECT_FALSE(p.MatchesObjectAttributes({}, {}, true));
  EXPECT_TRUE(p.MatchesObjectAttributes({}, {{"spec.nodeName", "beta"}}, false));
}

}  // namespace
}  // namespace unicorv::server::storage
