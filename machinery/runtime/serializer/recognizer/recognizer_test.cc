#include "machinery/runtime/serializer/recognizer/recognizer.h"

#include <gtest/gtest.h>

#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::recognizer {
namespace {

// Claims data starting with `prefix`; decodes into an Unknown naming itself,
// or fails when `fail` is set.
class Fake : public RecognizingDecoder {
 public:
  Fake(std::string name, std::string prefix, bool unknown, bool fail)
      : name_(std::move(name)), prefix_(std::move(prefix)), unknown_(unknown), fail_(fail) {}
  Recognition RecognizesData(std::string_view peek) const override {
    if (unknown_) return {false, true, {}};
    return {peek.substr(0, prefix_.size()) == prefix_, false, {}};
  }
  base::Result<DecodeResult> Decode(std::string_view, const GroupVersionKind*, const ObjectPtr&) const override {
    if (fail_) return base::InvalidArgument(name_ + " failed");
    Unknown u;
    u.ContentType = name_;
    return DecodeResult{MakeObject(u), std::nullopt};
  }

 private:
  std::string name_, prefix_;
  bool unknown_, fail_;
};

// A decoder that cannot tell whether data is its own: it is tried after
// every recognizer that might claim the data.
class Plain : public Decoder {
 public:
  explicit Plain(std::string name) : name_(std::move(name)) {}
  base::Result<DecodeResult> Decode(std::string_view, const GroupVersionKind*, const ObjectPtr&) const override {
    Unknown u;
    u.ContentType = name_;
    return DecodeResult{MakeObject(u), std::nullopt};
  }

 private:
  std::string name_;
};

std::string Winner(const base::Result<DecodeResult>& r) {
  return r.ok() ? r->object->As<Unknown>()->ContentType : r.status().message();
}

TEST(RecognizingDecoder, ClaimingDecoderWinsOthersAreTriedInOrder) {
  auto json = std::make_shared<Fake>("json", "{", false, true);
  auto yaml = std::make_shared<Fake>("yaml", "", true, false);
  auto pb = std::make_shared<Fake>("pb", "cvz", false, false);
  auto d = NewDecoder({json, yaml, pb});
  EXPECT_EQ(Winner(d->Decode("cvz...", nullptr, nullptr)), "pb");
  EXPECT_EQ(Winner(d->Decode("{bad", nullptr, nullptr)), "json failed");  // yaml not tried
  EXPECT_EQ(Winner(d->Decode("a: b", nullptr, nullptr)), "yaml");
  EXPECT_TRUE(d->RecognizesData("cvz").ok);
  EXPECT_TRUE(d->RecognizesData("x").unknown);
  auto none = NewDecoder({json, pb});
  EXPECT_EQ(Winner(none->Decode("zzz", nullptr, nullptr)), "no serialization format matched the provided data");
  auto failing_yaml = NewDecoder({json, std::make_shared<Fake>("yaml", "", true, true)});
  EXPECT_EQ(Winner(failing_yaml->Decode("a: b", nullptr, nullptr)), "yaml failed");

  // Decoders that do not recognize come after the recognizers, in order,
  // and say nothing to RecognizesData.
  auto mixed = NewDecoder({std::make_shared<Plain>("first plain"), json, std::make_shared<Plain>("second plain"), pb});
  EXPECT_EQ(Winner(mixed->Decode("cvz...", nullptr, nullptr)), "pb");
  EXPECT_EQ(Winner(mixed->Decode("zzz", nullptr, nullptr)), "first plain");
  EXPECT_FALSE(mixed->RecognizesData("zzz").ok);
  EXPECT_FALSE(mixed->RecognizesData("zzz").unknown);
  EXPECT_TRUE(mixed->RecognizesData("cvz").ok);
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::recognizer
