/*
 * Checks that the identity leaves bytes alone and that a mutable transformer follows its inner one
 * after Set. The suffix transformer changes the text and reports stale, so its results cannot be
 * mistaken for the identity's.
 */
#include "server/storage/value/transformer.h"

#include <gtest/gtest.h>

namespace unicorv::server::storage::value {
namespace {

class Suffix final : public Transformer {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context&) const override {
    // The size is compared first because the subtraction would wrap around for data shorter than
    // the suffix.
    if (data.size() < s_.size() || data.substr(data.size() - s_.size()) != s_) return base::InvalidArgument("no suffix");
    return FromStorageResult{std::string(data.substr(0, data.size() - s_.size())), true};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const Context&) const override {
    return std::string(data) + s_;
  }

 private:
  std::string s_;
};

TEST(TransformerTest, IdentityAndMutable) {
  DefaultContext ctx("/registry/secrets/ns/a");
  EXPECT_EQ(ctx.AuthenticatedData(), "/registry/secrets/ns/a");
  auto from = IdentityTransformer()->TransformFromStorage("cvz:enc:x", ctx);
  ASSERT_TRUE(from.ok());
  EXPECT_EQ(from->Data, "cvz:enc:x");
  EXPECT_FALSE(from->Stale);

  MutableTransformer m(IdentityTransformer());
  EXPECT_EQ(*m.TransformToStorage("v", ctx), "v");
  m.Set(std::make_shared<Suffix>("!"));
  EXPECT_EQ(*m.TransformToStorage("v", ctx), "v!");
  auto back = m.TransformFromStorage("v!", ctx);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Data, "v");
  // The inner transformer's stale mark has to come through the wrapper unchanged.
  EXPECT_TRUE(back->Stale);
  // The same "v" that the identity wrote earlier is now refused, since it lacks the "!".
  EXPECT_FALSE(m.TransformFromStorage("v", ctx).ok());
}

}  // namespace
}  // namespace unicorv::server::storage::value
