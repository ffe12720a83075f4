/*
 * Tests the metadata, type and list helpers on two families of objects: plain records declared
 * below, and the nested-map objects that keep their fields in a map. Tests wrap a value in a
 * runtime::Object, change it through a helper, then read the wrapped record back with As to show
 * that the write landed in place. The list tests also pin the exact error texts and check that a
 * rejected SetList leaves the list as it was.
 */
#include "machinery/api/meta/accessor.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::api::meta {

struct Pet {
  // A record with both type information and object metadata, so the object accessors and
  // TypeAccessor can all reach into it.
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  int32_t Legs = 0;
  bool operator==(const Pet&) const = default;
};
UNICORV_DECLARE_RECORD(Pet);
UNICORV_RECORD(Pet, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata"), UNICORV_FIELD(Legs, "legs"))

struct PetList {
  metav1::TypeMeta TypeMeta;
  // ListMeta rather than ObjectMeta: resourceVersion can be reached on this record, while a name
  // cannot.
  metav1::ListMeta ListMeta;
  std::vector<Pet> Items;
  bool operator==(const PetList&) const = default;
};
UNICORV_DECLARE_RECORD(PetList);
UNICORV_RECORD(PetList, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ListMeta, "metadata"), UNICORV_FIELD(Items, "items"))

struct RawList {
  // Each element may hold a decoded object, raw bytes or neither; the ListItems test below fills
  // one of each.
  std::vector<runtime::RawExtension> Items;
  bool operator==(const RawList&) const = default;
};
UNICORV_DECLARE_RECORD(RawList);
UNICORV_RECORD(RawList, UNICORV_FIELD(Items, "items"))

struct NotAList {
  // The member has the right name but is a map, which shows that the name "Items" alone does not
  // make a list.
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
  // The same call serves objects and lists: here it writes to ObjectMeta, and for the list below
  // it writes to ListMeta.
  ASSERT_TRUE(a.SetResourceVersion(pet, "7").ok());
  EXPECT_EQ(pet.As<Pet>()->ObjectMeta.ResourceVersion, "7");

  EXPECT_EQ(a.Name(list).status().message(), "object does not implement the Object interfaces");
  ASSERT_TRUE(a.SetResourceVersion(list, "9").ok());
  EXPECT_EQ(list.As<PetList>()->ListMeta.ResourceVersion, "9");
  // A bare ObjectMeta counts as its own metadata, with no enclosing record needed.
  runtime::Object meta = runtime::Object::From(metav1::ObjectMeta{});
  EXPECT_TRUE(Accessor(meta).ok());
}

TEST(Accessors, TypeView) {
  runtime::Object pet = runtime::Object::From(Pet{});
  // The view points at pet, so its writes show up in the record and one view can be reused for
  // several changes.
  TypeView t = TypeAccessor(pet);
  t.SetAPIVersion("apps/v1beta1");
  t.SetKind("Pet");
  EXPECT_EQ(pet.As<Pet>()->TypeMeta.APIVersion, "apps/v1beta1");
  EXPECT_EQ(pet.As<Pet>()->TypeMeta.Kind, "Pet");
  // With two slashes the whole text is kept as the version and the group stays empty, so it reads
  // back unchanged.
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
  // GetItemsPtr takes a non-const reference, which a temporary Object cannot bind to.
  // Dereferencing the shared pointer gives an lvalue that lives until the end of the full
  // expression, long enough to compare the message.
  EXPECT_EQ(GetItemsPtr(*std::make_shared<runtime::Object>(runtime::Object::From(NotAList{}))).status().message(),
            "items: Expected slice, got map");
  int visited = 0;
  base::Status st = EachListItem(list, [&](ItemRef r) {
    // The count goes up before the test, so element 0 gets 4 legs, element 1 aborts the walk
    // untouched, and element 2 is not visited and keeps 0.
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

  // The first entry is a valid Pet and the second is not. The error names the zero-based index 1,
  // and the list keeps its 3 items, so the valid entry is not stored on its own.
  std::vector<runtime::ObjectPtr> bad = {runtime::MakeObject(Pet{}), runtime::MakeObject(metav1::Status{})};
  st = SetList(list, bad);
  EXPECT_EQ(st.message(), "item[1]: can't assign or convert Status into Pet");
  EXPECT_EQ(list.As<PetList>()->Items.size(), 3u);
  ASSERT_TRUE(SetList(list, {runtime::MakeObject(Pet{})}).ok());
  EXPECT_EQ(list.As<PetList>()->Items.size(), 1u);

  // One slot for each outcome of ExtractList: slot 0 gives its decoded object, slot 1 an Unknown
  // with the bytes "{}", and slot 2, left empty, a null entry that keeps its position.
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

using metav1::unstructured::Unstructured;
using metav1::unstructured::UnstructuredList;

// Builds a nested-map object with a kind and a name only; labels, namespace and the rest stay
// unset until a test writes them.
Unstructured NamedMap(std::string name) {
  Unstructured u;
  u.SetKind("Pet");
  u.SetName(std::move(name));
  return u;
}

TEST(Accessors, NestedMapObjectsThroughTheirOwnMembers) {
  const MetadataAccessor& a = NewAccessor();
  runtime::Object u = runtime::Object::From(NamedMap("rex"));
  EXPECT_EQ(*a.Name(u), "rex");
  ASSERT_TRUE(a.SetNamespace(u, "home").ok());
  ASSERT_TRUE(a.SetUID(u, "u-1").ok());
  ASSERT_TRUE(a.SetGenerateName(u, "re").ok());
  // Labels that were never set read as an empty map, not as an error.
  EXPECT_EQ(*a.Labels(u), (std::map<std::string, std::string>{}));
  ASSERT_TRUE(a.SetLabels(u, {{"a", "1"}}).ok());
  ASSERT_TRUE(a.SetAnnotations(u, {{"b", "2"}}).ok());
  ASSERT_TRUE(a.SetResourceVersion(u, "7").ok());
  ASSERT_TRUE(a.SetSelfLink(u, "/pets/rex").ok());
  // A reference into u rather than a copy, so it also sees the SetAPIVersion call made further
  // down.
  const Unstructured& got = *u.As<Unstructured>();
  EXPECT_EQ(got.GetNamespace(), "home");
  EXPECT_EQ(got.GetUID(), "u-1");
  EXPECT_EQ(got.GetGenerateName(), "re");
  EXPECT_EQ(got.GetLabels()->at("a"), "1");
  EXPECT_EQ(*a.Annotations(u), (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_EQ(got.GetResourceVersion(), "7");
  EXPECT_EQ(*a.SelfLink(u), "/pets/rex");
  EXPECT_EQ(a.Kind(u), "Pet");
  a.SetAPIVersion(u, "zoo.example/v2");
  EXPECT_EQ(got.GetAPIVersion(), "zoo.example/v2");
  EXPECT_EQ(a.APIVersion(u), "zoo.example/v2");
  // Not a record with an ObjectMeta to point into.
  EXPECT_EQ(Accessor(u).status().message(), "object does not implement the Object interfaces");

  UnstructuredList l;
  l.SetResourceVersion("9");
  runtime::Object list = runtime::Object::From(l);
  auto view = ListAccessor(list);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->ResourceVersion(), "9");
  // The view writes through to the list it was made from, which therefore has to outlive it.
  view->SetSelfLink("/pets");
  EXPECT_EQ(list.As<UnstructuredList>()->GetSelfLink(), "/pets");
  ASSERT_TRUE(a.SetResourceVersion(list, "10").ok());
  EXPECT_EQ(list.As<UnstructuredList>()->GetResourceVersion(), "10");
  a.SetKind(list, "PetList");
  EXPECT_EQ(list.As<UnstructuredList>()->GetKind(), "PetList");
  // A list has no name of its own.
  EXPECT_EQ(a.Name(list).status().message(), "object does not implement the Object interfaces");
  EXPECT_EQ(a.SetName(list, "x").message(), "object does not implement the Object interfaces");
}

TEST(ListItems, NestedMapListsAndTheirItems) {
  // The nested-map objects answer for themselves whether they are lists.
  EXPECT_TRUE(IsListType(runtime::Object::From(UnstructuredList{})));
  EXPECT_FALSE(IsListType(runtime::Object::From(NamedMap("rex"))));
  // An Unstructured is a list as soon as its map has "items", even when that list is empty; the
  // NamedMap object above has none and is not a list.
  Unstructured holding_items;
  holding_items.UnstructuredContent()["items"] = reflect::Value(reflect::ValueList{});
  EXPECT_TRUE(IsListType(runtime::Object::From(holding_items)));

  UnstructuredList l;
  l.Items = {NamedMap("a"), NamedMap("b")};
  runtime::Object list = runtime::Object::From(l);
  std::vector<std::string> names;
  ASSERT_TRUE(EachListItem(list, [&](ItemRef r) {
                // The record pointer is untyped, so this cast relies on the element type that the
                // next line checks.
                auto* u = static_cast<Unstructured*>(r.record);
                EXPECT_EQ(r.type, reflect::TypeOf<Unstructured>());
                names.push_back(u->GetName());
                u->SetNamespace("in-place");
                return base::OkStatus();
              }).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.As<UnstructuredList>()->Items[1].GetNamespace(), "in-place");

  auto items = ExtractList(list);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->As<Unstructured>()->GetName(), "a");

  // Elements must be of the list's own element type: a Pet is not converted to a nested map, and
  // the two existing items survive the failure.
  EXPECT_EQ(SetList(list, {runtime::MakeObject(NamedMap("c")), runtime::MakeObject(Pet{})}).message(),
            "item[1]: can't assign or convert Pet into Unstructured");
  EXPECT_EQ(list.As<UnstructuredList>()->Items.size(), 2u);
  // SetList replaces rather than appends: two items become the single "c".
  ASSERT_TRUE(SetList(list, {runtime::MakeObject(NamedMap("c"))}).ok());
  ASSERT_EQ(list.As<UnstructuredList>()->Items.size(), 1u);
  EXPECT_EQ(list.As<UnstructuredList>()->Items[0].GetName(), "c");
}

}  // namespace
}  // namespace unicorv::machinery::api::meta
