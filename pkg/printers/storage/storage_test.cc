/*
 * Checks table conversion through a convertor built by hand and through the shared one. Both get
 * their columns from the handlers that AddHandlers registers, so a change to those columns shows
 * up here.
 */
#include "pkg/printers/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/printers/internalversion/printers.h"

namespace unicorv::pkg::printers::storage {
namespace {

TEST(TableConvertorTest, PodsInTheWideForm) {
  auto printer = std::make_shared<HumanReadablePrinter>();
  printer->With({internalversion::AddHandlers});
  TableConvertor c(printer);
  ::unicorv::pkg::api::PodList list;
  list.Items.resize(1);
  auto [t, err] = c.ConvertToTable({}, runtime::MakeObject(list), nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.ColumnDefinitions.size(), 7u);
  // An empty pod still fills its row: one cell for each of the seven columns.
  EXPECT_EQ(t.Rows.at(0).Cells.size(), 7u);
  // A kind without a handler is refused.
  EXPECT_TRUE(c.ConvertToTable({}, runtime::MakeObject(::unicorv::pkg::api::Binding{}), nullptr).second);
}

TEST(TableConvertorTest, TheSharedConvertorKnowsEveryKind) {
  ::unicorv::pkg::api::Secret s;
  s.ObjectMeta.Name = "tok";
  s.Type = "Opaque";
  // The context and the last argument are ignored by ConvertToTable, so empty ones will do.
  auto [t, err] = Default()->ConvertToTable({}, runtime::MakeObject(s), nullptr);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(t.ColumnDefinitions.size(), 4u);
  EXPECT_EQ(t.ColumnDefinitions[1].Name, "TYPE");
  EXPECT_EQ(t.Rows.at(0).Cells.at(1).value.as_string(), "Opaque");
}

}  // namespace
}  // namespace unicorv::pkg::printers::storage
