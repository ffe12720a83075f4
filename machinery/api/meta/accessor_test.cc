#include "machinery/api/meta/accessor.h"

#include <gtest/gtest.h>

#include "machinery/runtime/types.h"

namespace unicorv::machinery::api::meta {

struct Pet {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  int32_t Legs = 0;
  bool operator==(const Pet&) const = default;
};
UNICORV_DECLARE_RECORD(Pet);
UNICORV_RECORD(Pet, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata"), UNICORV_FIELD(Legs, "legs"))

struct PetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Pet> Items;
  bool operator==(const PetList&) const = default;
};
UNICORV_DECLARE_RECORD(PetList);
UNICORV_RECORD(PetList, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ListMeta, "metadata"), UNICORV_FIELD(Items, "items"))

struct RawList {
  std::vector<runtime::RawExtension> Items;
  bool operator==(const RawList&) const = default;
};
UNICORV_DECLARE_RECORD(RawList);
UNICORV_RECORD(RawList, UNICORV_FIELD(Items, "items"))

struct NotAList {
  std::map<std::string, std::string> Items;
  bool operator==(const NotAList&) const = default;
};
UNICORV_DECLARE_RECORD(NotAList);
UNICORV_RECORD(NotAList, UNICORV_FIELD(Items, "items"))

namespace {

TEST(Accessors, ObjectAndListMetadata) {
  runtime::Object pet = runtime::Object::From(Pet{});
  runtime::Object list = runtime::Object::From(PetList{});
  const MetadataAccessor& a = NewAccessor();
  ASSERT_TRUE(a.SetName(pet, "rex").ok());
  ASSERT_TRUE(a.SetNamespace(pet, "home").ok());
  EXPECT_EQ(pet.As<Pet>()->ObjectMeta.Name, "rex");
  EXPECT_EQ(*a.Namespace(pet), "home");
  ASSERT_TRUE(a.SetResourceVersion(pet, "7").ok());
  EXPECT_EQ(pet.As<Pet>()->ObjectMeta.ResourceVersion, "7");

  EXPECT_EQ(a.Name(list).status().message(), "object does not implement the Object interfaces");
  ASSERT_TRUE(a.SetResourceVersion(list, "9").ok());
  EXPECT_EQ(list.As<PetList>()->ListMeta.ResourceVersion, "9");
  runtime::Object meta = runtime::Object::From(metav1::ObjectMeta{});
  EXPECT_TRUE(Accessor(meta).ok());
}

TEST(Accessors, TypeView) {
  runtime::Object pet = runtime::Object::From(Pet{});
  TypeView t = TypeAccessor(pet);
  t.SetAPIVersion("apps/v1beta1");
  t.SetKind("Pet");
  EXPECT_EQ(pet.As<Pet>()->TypeMeta.APIVersion, "apps/v1beta1");
  EXPECT_EQ(pet.As<Pet>()->TypeMeta.Kind, "Pet");
  t.SetAPIVersion("a/b/c");
  EXPECT_EQ(pet.As<Pet>()->TypeMeta.APIVersion, "a/b/c");
  t.SetAPIVersion("v1");
  EXPECT_EQ(t.GetAPIVersion(), "v1");
}

TEST(ListItems, EachExtractSet) {
  PetList pl;
  pl.Items.resize(3);
  runtime::Object list = runtime::Object::From(pl);
  EXPECT_TRUE(IsListType(list));
  EXPECT_FALSE(IsListType(runtime::Object::From(NotAList{})));
  EXPECT_EQ(GetItemsPtr(*std::make_shared<runtime::Object>(runtime::Object::From(NotAList{}))).status().message(),
            "items: Expected slice, got map");
  int visited = 0;
  base::Status st = EachListItem(list, [&](ItemRef r) {
    if (++visited == 2) return base::Aborted("stop");
    static_cast<Pet*>(r.record)->Legs = 4;
    return base::OkStatus();
  });
  EXPECT_EQ(st, base::Aborted("stop"));
  EXPECT_EQ(list.As<PetList>()->Items[0].Legs, 4);
  EXPECT_EQ(list.As<PetList>()->Items[2].Legs, 0);

  auto items = ExtractList(list);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0]->As<Pet>()->Legs, 4);

  std::vector<runtime::ObjectPtr> bad = {runtime::MakeObject(Pet{}), runtime::MakeObject(metav1::Status{})};
  st = SetList(list, bad);
  EXPECT_EQ(st.message(), "item[1]: can't assign or convert Status into Pet");
  EXPECT_EQ(list.As<PetList>()->Items.size(), 3u);
  ASSERT_TRUE(SetList(list, {runtime::MakeObject(Pet{})}).ok());
  EXPECT_EQ(list.As<PetList>()->Items.size(), 1u);

  RawList rl;
  rl.Items.resize(3);
  rl.Items[0].Object = runtime::Object::From(Pet{});
  rl.Items[1].Raw = reflect::Bytes("{}");
  runtime::Object raw = runtime::Object::From(rl);
  auto extracted = ExtractList(raw);
  ASSERT_TRUE(extracted.ok());
  EXPECT_NE((*extracted)[0]->As<Pet>(), nullptr);
  EXPECT_EQ((*extracted)[1]->As<runtime::Unknown>()->Raw.data, "{}");
  EXPECT_EQ((*extracted)[2], nullptr);
}

}  // namespace
}  // namespace unicorv::machinery::api::meta
