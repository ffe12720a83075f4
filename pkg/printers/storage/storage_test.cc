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
  EXPECT_EQ(t.Rows.at(0).Cells.size(), 7u);
  EXPECT_TRUE(c.ConvertToTable({}, runtime::MakeObject(::unicorv::pkg::api::Secret{}), nullptr).second);
}

}  // namespace
}  // namespace unicorv::pkg::printers::storage
