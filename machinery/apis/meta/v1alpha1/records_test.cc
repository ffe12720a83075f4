/*
 * Fixes the exact JSON text of a table, reads that text back, and checks kind registration and the
 * metadata-only copy.
 */
#include <gtest/gtest.h>

#include "machinery/apis/meta/v1alpha1/types.h"
#include "machinery/reflect/json.h"

namespace unicorv::machinery::apis::meta::v1alpha1 {
namespace {

TEST(TableRecords, JSONForms) {
  Table t;
  t.ColumnDefinitions.push_back({"Name", "string", "name", "the name", 0});
  TableRow row;
  // A text, an integer and a null cover three shapes of a cell; the null must keep its place in
  // the row.
  row.Cells = {Cell{reflect::Value("web")}, Cell{reflect::Value(int64_t{3})}, Cell{reflect::Value()}};
  t.Rows.push_back(row);
  auto j = reflect::ToJson(t);
  ASSERT_TRUE(j.ok()) << j.status().ToString();
  EXPECT_EQ(*j,
            "{\"metadata\":{},\"columnDefinitions\":[{\"name\":\"Name\",\"type\":\"string\",\"format\":\"name\","
            "\"description\":\"the name\",\"priority\":0}],\"rows\":[{\"cells\":[\"web\",3,null],\"object\":null}]}");
  Table back;
  ASSERT_TRUE(reflect::FromJson(*j, &back).ok());
  // Comparing the cells after the round trip shows that 3 comes back equal to the int64_t it
  // started as.
  EXPECT_EQ(back.Rows[0].Cells, row.Cells);

  runtime::Scheme scheme;
  AddToScheme(&scheme);
  EXPECT_TRUE(scheme.Recognizes({"meta.cvz.internal", "v1alpha1", "Table"}));
  metav1::ObjectMeta m;
  m.Name = "n";
  EXPECT_EQ(AsPartialObjectMetadata(m).ObjectMeta.Name, "n");
  EXPECT_TRUE(AsPartialObjectMetadata(m).TypeMeta.Kind.empty());
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1alpha1
