#include "machinery/apis/meta/v1/option_docs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "machinery/apis/meta/v1/types.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

using reflect::TypeInfo;
using reflect::TypeOf;

// Each option record's table holds exactly its JSON members: a member added
// to a record without a text would be an undocumented query parameter, and a
// text without a member would document nothing.
TEST(OptionDocs, EachOptionRecordDocumentsExactlyItsMembers) {
  for (const TypeInfo* t : {TypeOf<ListOptions>(), TypeOf<GetOptions>(), TypeOf<ExportOptions>(),
                            TypeOf<DeleteOptions>(), TypeOf<Preconditions>()}) {
    SCOPED_TRACE(t->name);
    const OptionDocTable* docs = OptionDocsOf(t);
    ASSERT_NE(docs, nullptr);
    std::set<std::string> members, documented;
    for (const reflect::Field& f : t->record->fields) {
      if (!f.is_inline() && !f.skip_json() && !f.json_name.empty()) members.insert(f.json_name);
    }
    for (const auto& [name, text] : *docs) {
      documented.insert(name);
      EXPECT_FALSE(text.empty()) << name;
      EXPECT_TRUE(text.ends_with(".")) << name;
    }
    EXPECT_EQ(documented, members);
  }
  EXPECT_NE(OptionDocsOf(TypeOf<DeleteOptions>())->at("propagationPolicy").find("\"Foreground\""),
            std::string::npos);
}

TEST(OptionDocs, OtherTypesHaveNone) {
  EXPECT_EQ(OptionDocsOf(nullptr), nullptr);
  EXPECT_EQ(OptionDocsOf(TypeOf<ObjectMeta>()), nullptr);
  EXPECT_EQ(OptionDocsOf(TypeOf<std::string>()), nullptr);
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
