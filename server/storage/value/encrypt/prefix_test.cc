/*
 * Exercises prefix routing with tagging transformers, so a stored text shows which entries handled
 * it: in "a:[a]v" the list adds "a:" and the entry's own transformer adds "[a]". One list is
 * checked first for who writes, who reads, what is stale and which error comes back. Then a list
 * of lists shows how staleness and errors combine across two levels, and last comes a list with no
 * entries.
 */
#include "server/storage/value/encrypt/prefix.h"

#include <gtest/gtest.h>

namespace unicorv::server::storage::value::encrypt {
namespace {

const DefaultContext kCtx("key");

// Marks what it wrote with its tag; reads fail unless the tag is there.
class Tagger final : public Transformer {
 public:
  explicit Tagger(std::string tag) : tag_(std::move(tag)) {}
  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context&) const override {
    // An empty tag is found in any value, which the nested test relies on.
    if (!data.starts_with(tag_)) return base::DataLoss("not mine: " + tag_);
    // Not stale on its own account, so staleness seen in these tests was added by a prefix list.
    return FromStorageResult{std::string(data.substr(tag_.size())), false};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const Context&) const override {
    return tag_ + std::string(data);
  }

 private:
  std::string tag_;
};

TransformerPtr T(std::string tag) { return std::make_shared<Tagger>(std::move(tag)); }

TEST(PrefixTransformersTest, WritesWithTheFirstReadsWithAnyAndReportsStale) {
  // The empty prefix stands last because the first matching entry is picked and it matches
  // everything.
  TransformerPtr p = NewPrefixTransformers(base::DataLoss("none"), {{"a:", T("[a]")}, {"b:", T("[b]")}, {"", T("[c]")}});
  auto w = p->TransformToStorage("v", kCtx);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "a:[a]v");

  struct Case {
    std::string stored;
    bool ok;
    std::string out;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"a:[a]v", true, "v", false},
      {"b:[b]v", true, "v", true},
      {"[c]v", true, "v", true},      // empty prefix
      {"b:[a]v", false, "", false},  // the matching entry's failure is final
      {"zz", false, "", false},      // the empty-prefix entry failed: nothing answered
  };
  for (const Case& c : cases) {
    auto r = p->TransformFromStorage(c.stored, kCtx);
    // ASSERT leaves the test on a mismatch, so r is not dereferenced below while it holds an
    // error.
    ASSERT_EQ(r.ok(), c.ok) << c.stored;
    if (!c.ok) continue;
    EXPECT_EQ(r->Data, c.out) << c.stored;
    EXPECT_EQ(r->Stale, c.stale) << c.stored;
  }
  // When the empty-prefix entry fails, the list's own error is returned; a failure behind a
  // non-empty prefix keeps its own message, as the next check expects.
  EXPECT_EQ(p->TransformFromStorage("zz", kCtx).status().message(), "none");
  EXPECT_EQ(p->TransformFromStorage("b:[a]v", kCtx).status().message(), "not mine: [b]");
}

TEST(PrefixTransformersTest, NestedListsAreFreshOnlyWhenBothLevelsAreFirst) {
  auto keys = [](bool k1_first) {
    // Empty tags make the inner transformers add nothing, so stored texts here consist of prefixes
    // and the value alone.
    std::vector<PrefixTransformer> ks = {{"k1:", T("")}, {"k2:", T("")}};
    if (!k1_first) std::swap(ks[0], ks[1]);
    return NewPrefixTransformers(base::DataLoss("no key"), ks);
  };
  TransformerPtr now = NewPrefixTransformers({}, {{"p1:", keys(true)}, {"p2:", keys(true)}});
  EXPECT_FALSE(now->TransformFromStorage("p1:k1:v", kCtx)->Stale);
  // "p1:" is the first outer entry but "k2:" is second inside it, and one non-first level is
  // enough for stale.
  EXPECT_TRUE(now->TransformFromStorage("p1:k2:v", kCtx)->Stale);
  EXPECT_TRUE(now->TransformFromStorage("p2:k1:v", kCtx)->Stale);
  // Once "p1:" has matched, the inner list's error is the final one.
  EXPECT_EQ(now->TransformFromStorage("p1:k3:v", kCtx).status().message(), "no key");
  EXPECT_EQ(now->TransformFromStorage("p3:v", kCtx).status().message(), kNoMatchingTransformer);
  // The inner list puts "k1:" before "v", then the outer one puts "p1:" before that.
  EXPECT_EQ(*now->TransformToStorage("v", kCtx), "p1:k1:v");
}

TEST(PrefixTransformersTest, EmptyListFailsBothWays) {
  TransformerPtr p = NewPrefixTransformers(base::DataLoss("none"), {});
  EXPECT_FALSE(p->TransformToStorage("v", kCtx).ok());
  EXPECT_FALSE(p->TransformFromStorage("v", kCtx).ok());
}

}  // namespace
}  // namespace unicorv::server::storage::value::encrypt
