/*
 * Checks how durations shrink to one unit, how registered handlers become table rows, and how rows
 * gain namespace, kind and label cells. Handlers write tab-separated text that PrintTable cuts
 * into cells, so they are registered before a table is asked for. Each test builds its own values,
 * and no registration carries over.
 */
#include "pkg/printers/printer.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"

namespace unicorv::pkg::printers {
namespace {

using namespace std::chrono_literals;
namespace api = ::unicorv::pkg::api;

// The duration is cut down, not rounded: 729 days fall short of two 365-day years and give 1y,
// while 730 days give 2y. A little below zero still reads as 0s, but -2s is already invalid.
TEST(ShortHumanDurationTest, LargestWholeUnit) {
  struct Case {
    base::clock::Duration d;
    std::string want;
  } cases[] = {{59900ms, "59s"}, {60s, "1m"},      {3599s, "59m"},     {3600s, "1h"},   {23h + 59min, "23h"},
               {24h, "1d"},      {8759h, "364d"},  {8760h, "1y"},      {729 * 24h, "1y"}, {730 * 24h, "2y"},
               {-1500ms, "0s"},  {-2s, "<invalid>"}, {0s, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(ShortHumanDuration(c.d), c.want) << c.want;
}

TEST(PrinterTest, LegacyHandlersAreCutIntoCellsAndDuplicatesRefused) {
  HumanReadablePrinter p;
  auto line = [](const api::ConfigMap& cm, std::string& out, const PrintOptions&) -> Error {
    out += cm.ObjectMeta.Name + "\tb\n";
    return {};
  };
  ASSERT_FALSE(p.Handler<api::ConfigMap>("api", {"NAME", "DATA"}, {"AGE"}, line));
  ASSERT_FALSE(p.Handler<api::ConfigMapList>("api", {"NAME", "DATA"}, {"AGE"},
                                             [&](const api::ConfigMapList& l, std::string& out, const PrintOptions& o) {
                                               for (const auto& i : l.Items) (void)line(i, out, o);
                                               return Error();
                                             }));
  // The type alone makes the duplicate: different column names are refused just the same.
  Error dup = p.Handler<api::ConfigMap>("api", {"X"}, {}, line);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "registered duplicate printer for *api.ConfigMap");
  EXPECT_EQ(p.HandledResources(), std::vector<std::string>{"configmap"});

  api::ConfigMapList list;
  list.Items.resize(2);
  list.Items[0].ObjectMeta.Name = "a";
  list.Items[1].ObjectMeta.Name = "b";
  auto [t, err] = p.PrintTable(runtime::Object::From(list), {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(t.ColumnDefinitions.size(), 3u);
  // AGE was registered as a wide column, so it is present even with default options, marked by
  // priority 1.
  EXPECT_EQ(t.ColumnDefinitions[2].Priority, 1);
  ASSERT_EQ(t.Rows.size(), 2u);
  EXPECT_EQ(t.Rows[1].Cells[0].value.as_string(), "b");
  EXPECT_EQ(t.Rows[1].Cells[2].value.as_string(), "");  // the handler wrote two of three cells
  EXPECT_EQ(t.Rows[1].Object.Object.As<api::ConfigMap>()->ObjectMeta.Name, "b");

  auto [none, nerr] = p.PrintTable(runtime::Object::From(api::Secret{}), {});
  EXPECT_EQ(nerr.Text(), "no table handler registered for this type *Secret");
}

TEST(PrinterTest, TabbedLinesAndDecoration) {
  // Three cells are asked for, so "d" is dropped, and the rest starts after the newline.
  auto [cells, rest] = TabbedLineToCells("a\tb\tc\td\nnext", 3);
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rest, "next");

  metav1alpha1::Table t;
  t.ColumnDefinitions = {{.Name = "Name", .Type = "string", .Format = "name"}};
  metav1alpha1::TableRow with, without;
  api::Pod pod;
  pod.ObjectMeta.Namespace = "ns";
  pod.ObjectMeta.Labels = {{"app.io/tier", "web"}};
  with.Cells = {metav1alpha1::Cell{"p"}};
  with.Object.Object = runtime::Object::From(pod);
  // This row carries no object, so there is no metadata to take a namespace or labels from.
  without.Cells = {metav1alpha1::Cell{"q"}};
  t.Rows = {with, without};
  DecorateTable(t, {.WithNamespace = true, .WithKind = true, .ShowLabels = true, .Kind = "pods",
                    .ColumnLabels = {"app.io/tier"}});
  std::vector<std::string> names;
  for (const auto& c : t.ColumnDefinitions) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Namespace", "Name", "TIER", "Labels"}));
  ASSERT_EQ(t.Rows[0].Cells.size(), 4u);
  EXPECT_EQ(t.Rows[0].Cells[0].value.as_string(), "ns");
  EXPECT_EQ(t.Rows[0].Cells[1].value.as_string(), "pods/p");
  EXPECT_EQ(t.Rows[0].Cells[2].value.as_string(), "web");
  EXPECT_EQ(t.Rows[0].Cells[3].value.as_string(), "app.io/tier=web");
  ASSERT_EQ(t.Rows[1].Cells.size(), 4u);
  // Null rather than an empty string stands in for the missing namespace, which keeps the row as
  // long as the column list.
  EXPECT_EQ(t.Rows[1].Cells[0].value.type(), machinery::reflect::Value::Type::kNull);
  EXPECT_EQ(t.Rows[1].Cells[1].value.as_string(), "pods/q");
}

TEST(PrinterTest, NoDescriberNamesTheKinds) {
  EXPECT_EQ((ErrNoDescriber{{"a", "b"}}).Error(), "no describer has been defined for [a b]");
  EXPECT_EQ(ErrNoDescriber{}.Error(), "no describer has been defined for []");
}

TEST(PrinterTest, LabelParts) {
  // Each asked-for label brings its own leading tab, so the result can be appended to a line
  // already begun.
  EXPECT_EQ(AppendLabels({{"app", "web"}}, {"app", "tier"}), "\tweb\t<none>");
  // The newline comes even with labels off, because this call ends the line.
  EXPECT_EQ(AppendAllLabels(false, {{"a", "b"}}), "\n");
  EXPECT_EQ(AppendAllLabels(true, {}), "\t<none>\n");
}

}  // namespace
}  // namespace unicorv::pkg::printers
