// The human-readable printer: a registry of print handlers keyed by record
// type, each knowing one kind's columns, and the server-side table built
// from them. Row handlers return structured rows; legacy text handlers write
// one tab-separated line per object, which the table conversion cuts back
// into cells.
//
//   HumanReadablePrinter p;
//   p.With({internalversion::AddHandlers});
//   auto [table, err] = p.PrintTable(pod_list, {.Wide = true});
//
// Thread safety: registration happens before the printer is shared; after
// that PrintTable only reads the registry and may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/apis/meta/v1alpha1/types.h"
#include "machinery/runtime/object.h"
#include "machinery/util/errors/errors.h"
#include "pkg/printers/tabwriter.h"

namespace unicorv::pkg::printers {

namespace metav1alpha1 = ::unicorv::machinery::apis::meta::v1alpha1;
namespace runtime = ::unicorv::machinery::runtime;
using Error = ::unicorv::machinery::util::errors::Error;

struct PrintOptions {
  bool NoHeaders = false;
  bool WithNamespace = false;
  bool WithKind = false;
  bool Wide = false;
  bool ShowAll = false;
  bool ShowLabels = false;
  bool AbsoluteTimestamps = false;
  std::string Kind;
  std::vector<std::string> ColumnLabels;
};

// Kinds a describer was asked for that none is defined for.
struct ErrNoDescriber {
  std::vector<std::string> Types;
  // "no describer has been defined for [a b]".
  std::string Error() const;
};

using Rows = std::vector<metav1alpha1::TableRow>;
using RowFunc = std::function<std::pair<Rows, Error>(const runtime::Object&, const PrintOptions&)>;
using TextFunc = std::function<Error(const runtime::Object&, std::string& out, const PrintOptions&)>;

class HumanReadablePrinter;
using RegisterFunc = std::function<void(HumanReadablePrinter&)>;

class HumanReadablePrinter {
 public:
  HumanReadablePrinter& With(const std::vector<RegisterFunc>& fns);

  // A legacy text handler for T: columns as strings, wide columns with
  // priority 1. `package` names T in messages ("*api.Pod").
  template <typename T>
  Error Handler(const std::string& package, const std::vector<std::string>& columns,
                const std::vector<std::string>& wide,
                std::function<Error(const T&, std::string&, const PrintOptions&)> fn) {
    return Add(machinery::reflect::TypeOf<T>(), package, TextColumns(columns, wide), false, {},
               [fn = std::move(fn)](const runtime::Object& o, std::string& out, const PrintOptions& opts) {
                 return fn(*o.As<T>(), out, opts);
               });
  }
  template <typename T>
  Error TableHandler(const std::string& package, std::vector<metav1alpha1::TableColumnDefinition> columns,
                     std::function<std::pair<Rows, Error>(const T&, const PrintOptions&)> fn) {
    return Add(machinery::reflect::TypeOf<T>(), package, std::move(columns), true,
               [fn = std::move(fn)](const runtime::Object& o, const PrintOptions& opts) { return fn(*o.As<T>(), opts); },
               {});
  }

  // For a list kind L whose legacy handler prints its items in an order of
  // its own: `order` gives the list in that order, so that each table row
  // keeps the item its line shows. Call after registering L's handler.
  template <typename L>
  void ListOrder(std::function<L(const L&)> order) {
    auto it = handlers_.find(machinery::reflect::TypeOf<L>());
    if (it == handlers_.end()) return;
    it->second.order = [order = std::move(order)](const runtime::Object& o) {
      return runtime::Object::From(order(*o.As<L>()));
    };
  }

  // Text output with the printer's own options: a header line for each run
  // of objects of one type (none with NoHeaders), then their lines, the
  // columns aligned unless AddTabWriter(false). A Table is decorated and written as it is; an object of
  // a type without a handler is written field by field only in its untyped
  // form, and refused otherwise. Changes the printer's memory of the last
  // header: one caller at a time.
  Error PrintObj(const runtime::Object& obj, std::string& out);
  // The same into a writer that aligns what it holds when flushed: objects
  // printed one at a time line up with their header. Written as it is,
  // whatever AddTabWriter says.
  Error PrintObj(const runtime::Object& obj, TabWriter& w);
  PrintOptions& Options() { return options_; }
  // The next object gets a header again, also after NoHeaders was set.
  void EnsurePrintHeaders() {
    options_.NoHeaders = false;
    last_type_ = nullptr;
  }
  // With t false, text output is written as the handlers write it, its
  // cells separated by tabs rather than aligned into columns.
  HumanReadablePrinter& AddTabWriter(bool t) {
    skip_tab_writer_ = !t;
    return *this;
  }
  std::string GetResourceKind() const { return options_.Kind; }
  // Names are written as "<kind>/<name>" from now on.
  void EnsurePrintWithKind(const std::string& kind) {
    options_.WithKind = true;
    options_.Kind = kind;
  }
  // Nothing is left to write after the objects.
  Error AfterPrint(std::string&, const std::string&) { return {}; }
  bool IsGeneric() const { return false; }

  // The lower-case resource names of the registered non-list kinds.
  std::vector<std::string> HandledResources() const;
  // The table of `obj` (an object or a list) through its handler.
  std::pair<metav1alpha1::Table, Error> PrintTable(const runtime::Object& obj, const PrintOptions& opts) const;

 private:
  struct Entry {
    std::string qualified_name;  // "*api.Pod"
    std::vector<metav1alpha1::TableColumnDefinition> columns;
    bool rows = false;
    RowFunc row_fn;
    TextFunc text_fn;
    std::function<runtime::Object(const runtime::Object&)> order;  // see ListOrder
  };
  static std::vector<metav1alpha1::TableColumnDefinition> TextColumns(const std::vector<std::string>& columns,
                                                                      const std::vector<std::string>& wide);
  Error Add(const machinery::reflect::TypeInfo* type, const std::string& package,
            std::vector<metav1alpha1::TableColumnDefinition> columns, bool rows, RowFunc row_fn, TextFunc text_fn);
  std::pair<metav1alpha1::Table, Error> LegacyToTable(const runtime::Object& obj, const Entry& e) const;
  // NAME, KIND and up to three top-level fields of an untyped object.
  Error PrintUnstructured(const machinery::apis::meta::v1::unstructured::Unstructured& u,
                          const machinery::reflect::TypeInfo* type, std::string& out);

  // The text aligned into columns, unless AddTabWriter(false) asked for it as written.
  std::string Aligned(const std::string& text) const;
  // PrintObj's text, its cells separated by tabs.
  Error Render(const runtime::Object& obj, std::string& text);

  std::map<const machinery::reflect::TypeInfo*, Entry> handlers_;
  PrintOptions options_;
  const machinery::reflect::TypeInfo* last_type_ = nullptr;
  bool skip_tab_writer_ = false;
};

// A table as text: the upper-cased names of the shown columns, then a line
// per row; rows with a true "Completed" condition are left out unless
// ShowAll. Not aligned (PrintObj aligns).
void PrintTable(const metav1alpha1::Table& table, std::string& out, const PrintOptions& opts);

// Adds the namespace, kind, label and all-labels decoration to a table made
// of row handler rows. Never fails.
void DecorateTable(metav1alpha1::Table& table, const PrintOptions& opts);

// The cells of the first line (n of them, cut at tabs) and the rest.
std::pair<std::vector<std::string>, std::string> TabbedLineToCells(std::string_view text, size_t n);

// The duration in its largest whole unit: "59s", "1m", "23h", "364d", "2y";
// "0s" just below zero, "<invalid>" further below.
std::string ShortHumanDuration(base::clock::Duration d);
// A tab and the value (or "<none>") per key.
std::string AppendLabels(const std::map<std::string, std::string>& labels, const std::vector<std::string>& keys);
// With the flag, a tab and the formatted labels; always the line's end.
std::string AppendAllLabels(bool show, const std::map<std::string, std::string>& labels);

}  // namespace unicorv::pkg::printers
