#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "pkg/api/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/printers/printer.h"
#include "pkg/printers/tabwriter.h"

namespace unicorv::pkg::printers {
namespace {

namespace api = ::unicorv::pkg::api;
namespace extensions = ::unicorv::pkg::apis::extensions;
using metav1alpha1::Cell;

TEST(AlignColumnsTest, CellsOfARunShareAWidth) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"NAME\tAGE\nweb\t1d\n", "NAME      AGE\nweb       1d\n"},
      {"a-very-long-name\tx\nb\ty\n", "a-very-long-name   x\nb                  y\n"},
      // A line without a cell at a position ends the run there.
      {"a\tb\tc\nplain\nlonger-cell-here\td\n", "a         b         c\nplain\nlonger-cell-here   d\n"},
      {"", ""},
      // Widths count characters: "café" and "名前" take 4 and 2 columns.
      {"caf\xC3\xA9\tx\n\xE5\x90\x8D\xE5\x89\x8D\ty\n",
       "caf\xC3\xA9      x\n\xE5\x90\x8D\xE5\x89\x8D        y\n"},
      // A byte that is not UTF-8 takes one column.
      {"\xFF\xFE\tz\n", "\xFF\xFE        z\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.in;
}

api::ConfigMap Map(std::string name) {
  api::ConfigMap m;
  m.ObjectMeta.Name = std::move(name);
  m.ObjectMeta.Namespace = "ns";
  return m;
}

void AddMapHandlers(HumanReadablePrinter& p) {
  (void)p.Handler<api::ConfigMap>("api", {"NAME", "DATA"}, {"WIDE"},
                                  [](const api::ConfigMap& m, std::string& out, const PrintOptions& o) -> Error {
                                    out += m.ObjectMeta.Name + "\t" + std::to_string(m.Data.size());
                                    if (o.Wide) out += "\tw";
                                    out += "\n";
                                    return {};
                                  });
  (void)p.TableHandler<api::Secret>(
      "api", {{.Name = "Name", .Type = "string", .Format = "name"}, {.Name = "Value", .Type = "string"}},
      [](const api::Secret& s, const PrintOptions&) -> std::pair<Rows, Error> {
        metav1alpha1::TableRow row;
        row.Cells = {Cell{s.ObjectMeta.Name}, Cell{}};
        return {Rows{row}, {}};
      });
}

TEST(PrintObjTest, OneHeaderPerRunOfOneType) {
  HumanReadablePrinter p;
  p.With({AddMapHandlers});
  std::string out;
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("a")), out));
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("b")), out));
  EXPECT_EQ(out, "NAME      DATA\na         0\nb         0\n");

  out.clear();
  api::Secret s;
  s.ObjectMeta.Name = "web";
  p.Options().WithKind = true;
  p.Options().Kind = "secret";
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(s), out));
  // A row cell without a value prints as <nil>; the kind prefixes the first cell.
  EXPECT_EQ(out, "NAME         VALUE\nsecret/web   <nil>\n");

  out.clear();
  p.Options() = {.NoHeaders = true, .Wide = true};
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("c")), out));
  EXPECT_EQ(out, "c         0         w\n");
  // A type without a handler is refused, with what could have printed it
  // when it has metadata.
  EXPECT_EQ(p.PrintObj(runtime::Object::From(api::Binding{}), out).Text(),
            "error: unknown type *Binding, expected unstructured in map[*api.ConfigMap *api.Secret]");
  EXPECT_EQ(p.PrintObj(runtime::Object::From(machinery::apis::meta::v1::Status{}), out).Text(),
            "error: unknown type Status");

  // Asking for headers again undoes NoHeaders too.
  out.clear();
  p.EnsurePrintHeaders();
  EXPECT_FALSE(p.Options().NoHeaders);
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("d")), out));
  EXPECT_EQ(out, "NAME      DATA      WIDE\nd         0         w\n");

  // Without the tab writer the handler's text comes as written (this one
  // writes no kind); the kind set for names is the printer's resource kind.
  out.clear();
  p.AddTabWriter(false).EnsurePrintWithKind("cm");
  EXPECT_EQ(p.GetResourceKind(), "cm");
  EXPECT_FALSE(p.IsGeneric());
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("e")), out));
  EXPECT_FALSE(p.AfterPrint(out, "configmaps"));
  EXPECT_EQ(out, "e\t0\tw\n");
}

// Printed one at a time into one writer, objects line up with their header
// and with each other: the writer aligns all it holds when flushed. Nothing
// reaches the sink before that.
TEST(PrintObjTest, ObjectsIntoOneWriterShareColumns) {
  HumanReadablePrinter p;
  p.With({AddMapHandlers});
  std::string out;
  TabWriter w = GetNewTabWriter(out);
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("a")), w));
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("a-much-longer-name")), w));
  EXPECT_EQ(out, "");
  w.Flush();
  EXPECT_EQ(out, "NAME                 DATA\na                    0\na-much-longer-name   0\n");

  // The writer aligns even where the printer was told not to.
  out.clear();
  p.AddTabWriter(false).EnsurePrintHeaders();
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(Map("b")), w));
  w.Flush();
  EXPECT_EQ(out, "NAME      DATA\nb         0\n");
}

// Rows of an object with metadata get its namespace in front and its label
// cells behind: each asked-for label ("" when absent), then all labels. The
// labels header is never written for third-party resources.
TEST(PrintObjTest, RowsCarryNamespaceAndLabels) {
  HumanReadablePrinter p;
  auto rows_of = [](const auto& o, const PrintOptions&) -> std::pair<Rows, Error> {
    metav1alpha1::TableRow row;
    row.Cells = {Cell{o.ObjectMeta.Name}};
    row.Object.Object = runtime::Object::From(o);
    return {Rows{row}, {}};
  };
  (void)p.TableHandler<api::Secret>("api", {{.Name = "Name", .Type = "string"}}, rows_of);
  (void)p.TableHandler<extensions::ThirdPartyResource>("api", {{.Name = "Name", .Type = "string"}}, rows_of);
  p.Options() = {.WithNamespace = true, .ShowLabels = true, .ColumnLabels = {"tier", "zone"}};

  api::Secret s;
  s.ObjectMeta.Name = "web";
  s.ObjectMeta.Namespace = "ns";
  s.ObjectMeta.Labels = {{"tier", "front"}, {"app", "x"}};
  std::string out;
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(s), out));
  EXPECT_EQ(out, AlignColumns("NAMESPACE\tNAME\tTIER\tZONE\tLABELS\nns\tweb\tfront\t\tapp=x,tier=front\n"));

  extensions::ThirdPartyResource t;
  t.ObjectMeta.Name = "a.example.com";
  out.clear();
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(t), out));
  EXPECT_EQ(out, AlignColumns("NAMESPACE\tNAME\tTIER\tZONE\n\ta.example.com\t\t\t<none>\n"));
}

// A failing row handler still leaves the header it was given: the next
// object of the type is printed under it, not without one.
TEST(PrintObjTest, HeaderStaysWhenARowHandlerFails) {
  HumanReadablePrinter p;
  (void)p.TableHandler<api::Secret>(
      "api", {{.Name = "Name", .Type = "string"}},
      [](const api::Secret& s, const PrintOptions&) -> std::pair<Rows, Error> {
        if (s.ObjectMeta.Name == "bad") return {{}, Error(base::InvalidArgument("cannot print bad"))};
        metav1alpha1::TableRow row;
        row.Cells = {Cell{s.ObjectMeta.Name}};
        return {Rows{row}, {}};
      });
  api::Secret bad, good;
  bad.ObjectMeta.Name = "bad";
  good.ObjectMeta.Name = "good";
  std::string out;
  EXPECT_TRUE(p.PrintObj(runtime::Object::From(bad), out));
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(good), out));
  EXPECT_EQ(out, "NAME\ngood\n");
}

TEST(PrintTableTest, CompletedRowsAndWideColumns) {
  metav1alpha1::Table t;
  t.ColumnDefinitions = {{.Name = "Name"}, {.Name = "Node", .Priority = 1}};
  metav1alpha1::TableRow done, running, later_true;
  done.Cells = {Cell{"done"}, Cell{"n1"}};
  done.Conditions = {{"Completed", "True", "Succeeded", ""}};
  running.Cells = {Cell{"run"}, Cell{}};
  later_true.Cells = {Cell{"first-false"}, Cell{"n2"}};
  later_true.Conditions = {{"Completed", "False", "", ""}, {"Completed", "True", "", ""}};
  t.Rows = {done, running, later_true};
  std::string out;
  PrintTable(t, out, {});
  EXPECT_EQ(out, "NAME\nrun\nfirst-false\n");
  out.clear();
  PrintTable(t, out, {.NoHeaders = true, .Wide = true, .ShowAll = true});
  EXPECT_EQ(out, "done\tn1\nrun\t\nfirst-false\tn2\n");
}

TEST(PrintObjTest, UntypedObjectsShowNameKindAndTopLevelFields) {
  namespace unstructured = ::unicorv::machinery::apis::meta::v1::unstructured;
  using machinery::reflect::Value;
  using machinery::reflect::ValueList;
  using machinery::reflect::ValueMap;
  unstructured::Unstructured u;
  u.Object = ValueMap{{"apiVersion", "g/w"},
                      {"kind", "Widget"},
                      {"metadata", ValueMap{{"name", "w1"}, {"namespace", "ns"}, {"labels", ValueMap{{"a", "1"}}}}},
                      {"spec", ValueMap{}},
                      {"replicas", Value(int64_t{3})},
                      {"restartCount", Value(int64_t{0})},
                      {"items", ValueList{Value("x"), Value("y")}},
                      // Not UTF-8: one word, not split at each byte class.
                      {"z\xffId", Value("q")}};
  HumanReadablePrinter p;
  std::string out;
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(u), out));
  EXPECT_EQ(out,
            "NAME      KIND         ITEMS       REPLICAS   RESTART COUNT\n"
            "w1        Widget.w.g   2 item(s)   3          0\n");
  (*u.Object).erase("items");
  (*u.Object).erase("replicas");
  out.clear();
  p.EnsurePrintHeaders();
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(u), out));
  EXPECT_EQ(out,
            "NAME      KIND         RESTART COUNT   Z\xffID\n"
            "w1        Widget.w.g   0               q\n");

  // Namespace, labels and a label column leave no room for extra fields.
  out.clear();
  p.EnsurePrintHeaders();
  p.Options() = {.WithNamespace = true, .ShowLabels = true, .ColumnLabels = {"a"}};
  (*u.Object)["apiVersion"] = "v9";
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(u), out));
  EXPECT_EQ(out,
            "NAMESPACE   NAME      KIND         A         LABELS\n"
            "ns          w1        Widget.v9.   1         a=1\n");
}

// Extra field names are split into words at case changes; a run of
// capitals keeps all but its last letter, which starts the next word.
TEST(PrintObjTest, UntypedFieldNamesBecomeWords) {
  namespace unstructured = ::unicorv::machinery::apis::meta::v1::unstructured;
  using machinery::reflect::Value;
  using machinery::reflect::ValueMap;
  unstructured::Unstructured u;
  u.Object = ValueMap{{"apiVersion", "g/w"},
                      {"kind", "Widget"},
                      {"metadata", ValueMap{{"name", "w1"}}},
                      {"podIP", Value("10.0.0.1")},
                      {"XMLData", Value("x")},
                      // Letters outside ASCII keep their case classes.
                      {"num\u00e9roDeS\u00e9rie", Value("s1")}};
  HumanReadablePrinter p;
  std::string out;
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(u), out));
  EXPECT_EQ(out,
            "NAME      KIND         XML DATA   NUM\u00c9RO DE S\u00c9RIE   POD IP\n"
            "w1        Widget.w.g   x          s1                10.0.0.1\n");
}

}  // namespace
}  // namespace unicorv::pkg::printers
