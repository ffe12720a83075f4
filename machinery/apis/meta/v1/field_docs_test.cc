/*
 * Holds the description tables against the reflected field tables, so that a record's wire names
 * and its described names have to be one and the same set. The first test walks the six metadata
 * records and compares the sets; the second pins single lookups, both hits and misses.
 */
#include "machinery/apis/meta/v1/field_docs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

// The wire names of a record's own fields ("kind,omitempty" gives "kind").
std::set<std::string, std::less<>> WireNames(const reflect::TypeInfo* t) {
  std::set<std::string, std::less<>> names;
  // A name without a comma makes find return npos, and substr then keeps all of it.
  for (const reflect::Field& f : t->record->fields) names.insert(f.json_name.substr(0, f.json_name.find(',')));
  return names;
}

TEST(FieldDocs, EveryMetadataRecordDescribesItselfAndEachWireField) {
  for (const reflect::TypeInfo* t :
       {reflect::TypeOf<TypeMeta>(), reflect::TypeOf<ListMeta>(), reflect::TypeOf<ObjectMeta>(),
        reflect::TypeOf<OwnerReference>(), reflect::TypeOf<Initializers>(), reflect::TypeOf<Initializer>()}) {
    SCOPED_TRACE(t->name);
    const FieldDocs* docs = DocsOf(t);
    ASSERT_NE(docs, nullptr);
    std::set<std::string, std::less<>> want = WireNames(t);
    // The record's own text sits under the empty name, which has to be expected beside the fields.
    want.insert("");
    std::set<std::string, std::less<>> got;
    for (const auto& [name, text] : *docs) {
      got.emplace(name);
      EXPECT_FALSE(text.empty()) << name;
      EXPECT_EQ(DocOf(t, name), text);
    }
    // Set equality fails both for a field without a text and for a text without a field.
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(WireNames(reflect::TypeOf<ObjectMeta>()).size(), 16u);
}

TEST(FieldDocs, LookupsKeepTheTableTextsAndMissNothingElse) {
  const reflect::TypeInfo* meta = reflect::TypeOf<ObjectMeta>();
  EXPECT_EQ(DocOf(meta, "name"), kObjectMetaNameDoc);
  EXPECT_EQ(DocOf(meta, "creationTimestamp"), kObjectMetaCreationTimestampDoc);
  // Wire names, not member names; and the same wire name differs per record.
  EXPECT_EQ(DocOf(meta, "Name"), "");
  EXPECT_EQ(DocOf(meta, "metadata"), "");
  EXPECT_NE(DocOf(reflect::TypeOf<OwnerReference>(), "name"), DocOf(meta, "name"));
  EXPECT_EQ(DocsOf(reflect::TypeOf<Status>()), nullptr);
  EXPECT_EQ(DocOf(reflect::TypeOf<Status>(), ""), "");
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
