/*
 * Turns API objects into tab-separated text or into a metav1alpha1 Table, choosing a handler by
 * the object's TypeInfo. Registration fills handlers_ through Add, and both outputs look the
 * object up there. PrintTable takes the rows of a row handler as they are, or has LegacyToTable
 * cut a text handler's lines back into cells. PrintObj goes through Render, which writes lines
 * with tabs between cells, and then aligns them or passes them to a TabWriter. The text path uses
 * the printer's own options_ and keeps last_type_ to decide when a header is due, while the table
 * path gets its options per call and changes neither.
 */
#include "pkg/printers/printer.h"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>

#include "base/strings/utf8.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/labels/labels.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/printers/tabwriter.h"

namespace unicorv::pkg::printers {

namespace {

using Column = metav1alpha1::TableColumnDefinition;
using Cell = metav1alpha1::Cell;

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values other than EOF, which a signed char holding a non-ASCII byte would give.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One column name per label key: the text after the key's last "/",
// upper-cased.
std::vector<std::string> FormatLabelHeaders(const std::vector<std::string>& keys) {
  // "example/role" gives "ROLE", and a key without a slash is used whole. Order and duplicates are
  // kept, so header i belongs to the value LabelValues puts at i.
  std::vector<std::string> out;
  for (const auto& key : keys) {
    size_t slash = key.rfind('/');
    out.push_back(Upper(slash == std::string::npos ? key : key.substr(slash + 1)));
  }
  return out;
}

// The object a row shows, with metadata when it has some.
const machinery::apis::meta::v1::ObjectMeta* RowMeta(metav1alpha1::TableRow& row) {
  // Null stands both for a row without an object and for an object Accessor refuses, so callers
  // test the result before reading the namespace or labels.
  if (row.Object.Object.empty()) return nullptr;
  auto m = machinery::api::meta::Accessor(row.Object.Object);
  return m.ok() ? *m : nullptr;
}

// The header line: the names joined by tabs.
void PrintHeader(const std::vector<std::string>& names, std::string& out) {
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "\t" : "") + names[i];
  out += '\n';
}

// The label cells of a row: each asked-for label's value ("" when absent),
// then with ShowLabels every label.
std::vector<std::string> LabelValues(const std::map<std::string, std::string>& labels, const PrintOptions& opts) {
  // Yields ColumnLabels.size() entries, plus one with ShowLabels. DecorateTable adds the same
  // number of column definitions, so the two have to change together.
  std::vector<std::string> out;
  for (const auto& key : opts.ColumnLabels) {
    auto it = labels.find(key);
    out.push_back(it == labels.end() ? std::string() : it->second);
  }
  if (opts.ShowLabels) out.push_back(machinery::labels::FormatLabels(labels));
  return out;
}

// The row's cells with its label cells after them (an absent label is an
// empty cell here, unlike "<none>" on a text line).
void AppendLabelCells(std::vector<Cell>& cells, const std::map<std::string, std::string>& labels,
                      const PrintOptions& opts) {
  for (auto& v : LabelValues(labels, opts)) cells.push_back(Cell{std::move(v)});
}

// "LABELS" when labels are shown, but never for third-party resources,
// whose printers show no labels.
std::vector<std::string> FormatShowLabelsHeader(bool show, std::string_view qualified_name) {
  if (!show || qualified_name == "*api.ThirdPartyResource" || qualified_name == "*api.ThirdPartyResourceList") {
    return {};
  }
  return {"LABELS"};
}

// A cell in its plain text form; `null_text` for a cell without a value.
std::string CellText(const machinery::reflect::Value& v, std::string_view null_text) {
  using T = machinery::reflect::Value::Type;
  // Lists, maps and other types without a case of their own come out as JSON, or as empty text if
  // the conversion fails.
  switch (v.type()) {
    case T::kNull:
      return std::string(null_text);
    case T::kBool:
      return v.as_bool() ? "true" : "false";
    case T::kInt:
      return std::to_string(v.as_int());
    case T::kUint:
      return std::to_string(v.as_uint());
    case T::kDouble:
      return fmt::format("{}", v.as_double());
    case T::kString:
      return v.as_string();
    default: {
      auto json = machinery::reflect::ValueToJson(v);
      return json.ok() ? *json : std::string();
    }
  }
}

// Letter classes and upper case by the Unicode tables of the C library's
// UTF-8 locale; ASCII alone where the host has no such locale.
locale_t UnicodeCType() {
  // Created once, on first use, and kept for the life of the process. newlocale returns zero on
  // failure, which both callers take as the sign to fall back to ASCII.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}

// 1 lower-case letter, 2 upper-case letter, 3 digit, 4 anything else.
int RuneClass(uint32_t cp) {
  if (locale_t l = UnicodeCType()) {
    auto w = static_cast<wint_t>(cp);
    return iswlower_l(w, l) ? 1 : iswupper_l(w, l) ? 2 : iswdigit_l(w, l) ? 3 : 4;
  }
  if (cp >= 0x80) return 4;
  auto c = static_cast<unsigned char>(cp);
  return std::islower(c) ? 1 : std::isupper(c) ? 2 : std::isdigit(c) ? 3 : 4;
}

// Decodes and re-encodes each character instead of changing bytes in place, because an upper-case
// form can take a different number of bytes. CamelCaseHeader has checked the UTF-8 before it calls
// this.
std::string UpperRunes(std::string_view s) {
  locale_t l = UnicodeCType();
  if (!l) return Upper(std::string(s));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = base::strings::DecodeRune(s, i, &cp);
    base::strings::AppendRune(out, static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), l)));
    i += n;
  }
  return out;
}

// "restartCount" gives "RESTART COUNT", "podIP" "POD IP", "XMLData" "XML DATA",
// "numéroDeSérie" "NUMÉRO DE SÉRIE". A name that is not valid UTF-8 is one
// word.
std::string CamelCaseHeader(std::string_view name) {
  if (!base::strings::ValidUTF8(name)) return Upper(std::string(name));
  struct Run {
    int cls;
    std::vector<std::string_view> runes;
  };
  // Neighbouring characters of one class form a run. The runes are views into `name`, so nothing
  // is copied until the words are joined.
  std::vector<Run> runs;
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = base::strings::DecodeRune(name, i, &cp);
    int cls = RuneClass(cp);
    if (runs.empty() || runs.back().cls != cls) runs.push_back({cls, {}});
    runs.back().runes.push_back(name.substr(i, n));
    i += n;
  }
  // An upper-case run followed by a lower-case one gives its last letter to
  // the word that follows ("XMLData": "XML", "Data").
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    // "restartCount" splits into "restart", "C", "ount". The "C" moves to the front of "ount",
    // which leaves its own run empty. In "podIP" no lower-case run follows "IP", so nothing moves.
    if (runs[i].cls == 2 && runs[i + 1].cls == 1 && !runs[i].runes.empty()) {
      runs[i + 1].runes.insert(runs[i + 1].runes.begin(), runs[i].runes.back());
      runs[i].runes.pop_back();
    }
  }
  std::string out;
  for (const auto& r : runs) {
    // A run that gave away its only letter is empty by now; without this test it would add a stray
    // space to the header.
    if (r.runes.empty()) continue;
    std::string word;
    for (auto rune : r.runes) word += rune;
    if (!out.empty()) out += ' ';
    out += UpperRunes(word);
  }
  return out;
}

// The first condition of the given type decides, and later ones of the same type are not looked
// at. A missing condition counts as not true.
bool HasTrueCondition(const std::vector<metav1alpha1::TableRowCondition>& conditions, std::string_view type) {
  for (const auto& c : conditions) {
    if (c.Type == type) return c.Status == "True";
  }
  return false;
}

}  // namespace

// Runs the functions in the order given. RegisterFunc returns nothing, so a failed registration
// does not show here; Add reports it through HandleError as well as returning it.
HumanReadablePrinter& HumanReadablePrinter::With(const std::vector<RegisterFunc>& fns) {
  for (const auto& fn : fns) fn(*this);
  return *this;
}

// Priority 1 marks a column that is shown only with Wide. The wide columns come last, so a text
// handler has to write their cells after the normal ones.
std::vector<Column> HumanReadablePrinter::TextColumns(const std::vector<std::string>& columns,
                                                      const std::vector<std::string>& wide) {
  std::vector<Column> out;
  for (const auto& c : columns) out.push_back({.Name = c, .Type = "string"});
  for (const auto& c : wide) out.push_back({.Name = c, .Type = "string", .Priority = 1});
  return out;
}

// The first registration of a type wins: a duplicate leaves the existing entry untouched and
// returns AlreadyExists. The key is the TypeInfo pointer, not the name, which serves only for
// messages, header choice and HandledResources.
Error HumanReadablePrinter::Add(const machinery::reflect::TypeInfo* type, const std::string& package,
                                std::vector<Column> columns, bool rows, RowFunc row_fn, TextFunc text_fn) {
  std::string name = "*" + package + "." + type->name;
  if (handlers_.count(type) != 0) {
    base::Status err = base::AlreadyExists(fmt::format("registered duplicate printer for {}", name));
    machinery::util::runtime::HandleError(err);
    return err;
  }
  // The entry's `order` stays empty here. ListOrder fills it in later, and does nothing if the
  // entry does not exist yet.
  handlers_[type] = Entry{name, std::move(columns), rows, std::move(row_fn), std::move(text_fn)};
  return {};
}

// "*api.Pod" gives "pod", while "*api.PodList" is skipped for its "List" ending. The map is keyed
// by pointer, so the names come in no meaningful order and a caller that needs one has to sort
// them.
std::vector<std::string> HumanReadablePrinter::HandledResources() const {
  std::vector<std::string> out;
  for (const auto& [type, e] : handlers_) {
    std::string last = e.qualified_name.substr(e.qualified_name.rfind('.') + 1);
    if (last.size() >= 4 && last.compare(last.size() - 4, 4, "List") == 0) continue;
    std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(last);
  }
  return out;
}

std::pair<metav1alpha1::Table, Error> HumanReadablePrinter::PrintTable(const runtime::Object& obj,
                                                                       const PrintOptions& opts) const {
  // An empty object is sent to the not-found branch before type() is asked for.
  auto it = obj.empty() ? handlers_.end() : handlers_.find(obj.type());
  if (it == handlers_.end()) {
    return {{}, Error(base::NotFound(fmt::format("no table handler registered for this type {}",
                                                 obj.empty() ? "<nil>" : "*" + obj.TypeName())))};
  }
  const Entry& e = it->second;
  // The text path returns before DecorateTable and does not receive opts: its table has all
  // registered columns, wide ones included, and no namespace, kind or label decoration.
  if (!e.rows) return LegacyToTable(obj, e);
  auto [rows, err] = e.row_fn(obj, opts);
  if (err) return {{}, err};
  metav1alpha1::Table t;
  // Only the definitions are filtered here, not the cells. The row handler gets the same opts and
  // has to leave out its wide cells itself when Wide is off, or cells and columns fall out of
  // step.
  for (const Column& c : e.columns) {
    if (opts.Wide || c.Priority == 0) t.ColumnDefinitions.push_back(c);
  }
  t.Rows = std::move(rows);
  DecorateTable(t, opts);
  return {std::move(t), {}};
}

std::pair<metav1alpha1::Table, Error> HumanReadablePrinter::LegacyToTable(const runtime::Object& obj,
                                                                          const Entry& e) const {
  metav1alpha1::Table t;
  t.ColumnDefinitions = e.columns;
  // A list whose lines come in an order of their own is paired with its
  // items in that order.
  const runtime::Object ordered = e.order ? e.order(obj) : runtime::Object();
  // `src` may refer to the local `ordered`, which therefore has to live until the function
  // returns. Text and items are both taken from `src`, so that line i and item i match.
  const runtime::Object& src = e.order ? ordered : obj;
  // NoHeaders keeps a header line from being cut into a row, and Wide makes the handler write a
  // cell for each column in e.columns.
  PrintOptions opts{.NoHeaders = true, .Wide = true};
  auto to_row = [&](std::vector<std::string> cells, runtime::Object item) {
    metav1alpha1::TableRow row;
    for (auto& c : cells) row.Cells.push_back(Cell{std::move(c)});
    row.Object.Object = std::move(item);
    t.Rows.push_back(std::move(row));
  };
  if (!machinery::api::meta::IsListType(src)) {
    std::string buf;
    if (Error err = e.text_fn(src, buf, opts)) return {{}, err};
    // Only the first line becomes the row; whatever the handler writes after its first newline is
    // dropped.
    to_row(TabbedLineToCells(buf, t.ColumnDefinitions.size()).first, src);
    return {std::move(t), {}};
  }
  auto items = machinery::api::meta::ExtractList(const_cast<runtime::Object&>(src));
  if (!items.ok()) return {{}, Error(items.status())};
  // Items with a line handler of their own are printed one by one: a
  // newline inside a cell then cuts only its own row short, instead of
  // pairing every later line with the item before it.
  auto item_handler = [&](const runtime::ObjectPtr& item) -> const Entry* {
    if (!item) return nullptr;
    auto h = handlers_.find(item->type());
    return h == handlers_.end() || h->second.rows ? nullptr : &h->second;
  };
  // One item without a text handler sends the whole list to the line-by-line pairing below. all_of
  // is true for an empty list, which therefore returns a table with columns and no rows without
  // calling the list's handler.
  if (std::all_of(items->begin(), items->end(), [&](const auto& item) { return item_handler(item) != nullptr; })) {
    for (const auto& item : *items) {
      std::string line;
      if (Error err = item_handler(item)->text_fn(*item, line, opts)) return {{}, err};
      to_row(TabbedLineToCells(line, t.ColumnDefinitions.size()).first, *item);
    }
    return {std::move(t), {}};
  }
  std::string buf;
  if (Error err = e.text_fn(src, buf, opts)) return {{}, err};
  std::string rest = buf;
  size_t i = 0;
  // "a\nb\n" gives two rows: after the second line the rest is empty, so the final newline adds no
  // blank row. Lines beyond the last item get an empty object.
  while (!rest.empty()) {
    auto [cells, more] = TabbedLineToCells(rest, t.ColumnDefinitions.size());
    runtime::Object item;
    if (i < items->size() && (*items)[i]) item = *(*items)[i];
    to_row(std::move(cells), std::move(item));
    rest = std::move(more);
    ++i;
  }
  return {std::move(t), {}};
}

std::pair<std::vector<std::string>, std::string> TabbedLineToCells(std::string_view text, size_t n) {
  std::string_view line = text, rest;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    line = text.substr(0, nl);
    rest = text.substr(nl + 1);
  }
  // There are always n cells. With n = 3, "a\tb" gives "a", "b" and "", while "a\tb\tc\td" gives
  // "a", "b", "c" and drops "d". With n = 0 the line is still cut off, so a caller's loop over the
  // rest moves on.
  std::vector<std::string> cells(n);
  for (size_t i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      cells[i] = std::string(line);
      break;
    }
    cells[i] = std::string(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  return {std::move(cells), std::string(rest)};
}

void DecorateTable(metav1alpha1::Table& t, const PrintOptions& opts) {
  // Taken before the definitions change, as the final number of columns: 3 columns with 2 column
  // labels, WithNamespace and ShowLabels give 3 + 2 + 1 + 1 = 7.
  size_t width = t.ColumnDefinitions.size() + opts.ColumnLabels.size() + (opts.WithNamespace ? 1 : 0) +
                 (opts.ShowLabels ? 1 : 0);
  // An index into the columns as they are before "Namespace" goes in front, or -1 when no kind
  // prefix is wanted or no column qualifies.
  int name_column = -1;
  if (opts.WithKind && !opts.Kind.empty()) {
    for (size_t i = 0; i < t.ColumnDefinitions.size(); ++i) {
      if (t.ColumnDefinitions[i].Format == "name" && t.ColumnDefinitions[i].Type == "string") {
        name_column = static_cast<int>(i);
        break;
      }
    }
  }
  if (width != t.ColumnDefinitions.size()) {
    std::vector<Column> cols;
    if (opts.WithNamespace) cols.push_back({.Name = "Namespace", .Type = "string"});
    cols.insert(cols.end(), t.ColumnDefinitions.begin(), t.ColumnDefinitions.end());
    for (auto& name : FormatLabelHeaders(opts.ColumnLabels)) cols.push_back({.Name = std::move(name), .Type = "string"});
    if (opts.ShowLabels) cols.push_back({.Name = "Labels", .Type = "string"});
    t.ColumnDefinitions = std::move(cols);
  }
  bool labels = !opts.ColumnLabels.empty() || opts.ShowLabels;
  if (!labels && !opts.WithNamespace && name_column < 0) return;
  for (auto& row : t.Rows) {
    // Has to come before the namespace cell is inserted, since that insertion moves the name cell
    // one place to the right of name_column.
    if (name_column >= 0 && static_cast<size_t>(name_column) < row.Cells.size()) {
      const auto& v = row.Cells[name_column].value;
      std::string text = v.type() == machinery::reflect::Value::Type::kString ? v.as_string() : "";
      row.Cells[name_column] = Cell{fmt::format("{}/{}", opts.Kind, text)};
    }
    const auto* meta = RowMeta(row);
    // Without metadata there is no namespace or label to show, so blank cells fill the row up to
    // `width` and it still lines up with the columns.
    if (meta == nullptr) {
      if (opts.WithNamespace) row.Cells.insert(row.Cells.begin(), Cell{});
      while (row.Cells.size() < width) row.Cells.push_back(Cell{});
      continue;
    }
    if (opts.WithNamespace) row.Cells.insert(row.Cells.begin(), Cell{meta->Namespace});
    if (labels) AppendLabelCells(row.Cells, meta->Labels, opts);
  }
}

std::string ShortHumanDuration(base::clock::Duration d) {
  using std::chrono::duration;
  // The casts cut toward zero: -1.5s becomes -1 and prints "0s", while -2s prints "<invalid>".
  // Likewise 90s prints "1m" and 47h prints "1d".
  auto s = static_cast<int64_t>(duration<double>(d).count());
  if (s < -1) return "<invalid>";
  if (s < 0) return "0s";
  if (s < 60) return fmt::format("{}s", s);
  auto m = static_cast<int64_t>(duration<double, std::ratio<60>>(d).count());
  if (m < 60) return fmt::format("{}m", m);
  double hf = duration<double, std::ratio<3600>>(d).count();
  auto h = static_cast<int64_t>(hf);
  if (h < 24) return fmt::format("{}h", h);
  // 8760 is 365 * 24, matching the division below: 8759h still prints "364d" and 8760h prints
  // "1y".
  if (h < 8760) return fmt::format("{}d", h / 24);
  return fmt::format("{}y", static_cast<int64_t>(hf / 24 / 365));
}

std::string ErrNoDescriber::Error() const {
  return fmt::format("no describer has been defined for [{}]", fmt::join(Types, " "));
}

// The tab comes before each value, so the result can follow the last cell of a line directly. With
// no keys it is empty.
std::string AppendLabels(const std::map<std::string, std::string>& labels, const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    auto it = labels.find(k);
    out += "\t" + (it == labels.end() ? std::string("<none>") : it->second);
  }
  return out;
}

std::string AppendAllLabels(bool show, const std::map<std::string, std::string>& labels) {
  std::string out;
  if (show) out = "\t" + machinery::labels::FormatLabels(labels);
  return out + "\n";
}


Error HumanReadablePrinter::PrintUnstructured(const machinery::apis::meta::v1::unstructured::Unstructured& u,
                                              const machinery::reflect::TypeInfo* type, std::string& out) {
  static const machinery::reflect::ValueMap kEmpty;
  const auto& content = u.Object ? *u.Object : kEmpty;
  // Namespace and label columns use up the room for extra fields: two column labels with
  // WithNamespace leave 3 - 2 - 1 = 0. The result can be negative, so it is signed and the size is
  // cast to int for the comparison below.
  int max = 3 - static_cast<int>(options_.ColumnLabels.size()) - (options_.WithNamespace ? 1 : 0) -
            (options_.ShowLabels ? 1 : 0);
  std::vector<std::string> extra;  // the map keeps them in byte order
  for (const auto& [key, value] : content) {
    if (static_cast<int>(extra.size()) >= max) break;
    // "kind" and "apiVersion" already make up the KIND cell. Maps, such as "metadata", are skipped
    // and do not count toward `max`.
    if (key == "kind" || key == "apiVersion" || value.is_map()) continue;
    extra.push_back(key);
  }
  if (!options_.NoHeaders && type != last_type_) {
    std::vector<std::string> headers;
    if (options_.WithNamespace) headers.push_back("NAMESPACE");
    headers.insert(headers.end(), {"NAME", "KIND"});
    for (const auto& f : extra) headers.push_back(CamelCaseHeader(f));
    for (auto& h : FormatLabelHeaders(options_.ColumnLabels)) headers.push_back(std::move(h));
    for (auto& h : FormatShowLabelsHeader(options_.ShowLabels, "*unstructured.Unstructured")) headers.push_back(std::move(h));
    PrintHeader(headers, out);
    last_type_ = type;
  }
  if (options_.WithNamespace) out += u.GetNamespace() + "\t";
  std::string kind = "<missing>";
  if (auto k = content.find("kind"); k != content.end() && k->second.is_string()) kind = k->second.as_string();
  // Kind "Deployment" with apiVersion "apps/v1" gives "Deployment.v1.apps". Without a string
  // apiVersion the kind stands alone, and without a string kind it reads "<missing>".
  if (auto v = content.find("apiVersion"); v != content.end() && v->second.is_string()) {
    auto gv = machinery::runtime::schema::ParseGroupVersion(v->second.as_string());
    if (!gv.ok()) return Error(gv.status());
    kind = kind + "." + gv->Version + "." + gv->Group;
  }
  std::string name = u.GetName();
  if (options_.WithKind && !options_.Kind.empty()) name = options_.Kind + "/" + name;
  out += name + "\t" + kind;
  for (const auto& f : extra) {
    // The lookup needs no check for a miss, because the keys in `extra` were taken from this same
    // map.
    const auto& v = content.find(f)->second;
    out += "\t" + (v.is_list() ? fmt::format("{} item(s)", v.as_list().size()) : CellText(v, "<nil>"));
  }
  auto labels = u.GetLabels();
  std::map<std::string, std::string> l = labels ? *labels : std::map<std::string, std::string>{};
  out += AppendLabels(l, options_.ColumnLabels);
  // Also writes the newline that ends the object's line, so it has to be called even when
  // ShowLabels is off.
  out += AppendAllLabels(options_.ShowLabels, l);
  return {};
}

}  // namespace unicorv::pkg::printers

namespace unicorv::pkg::printers {

void PrintTable(const metav1alpha1::Table& table, std::string& out, const PrintOptions& opts) {
  // Header and rows use the same test by index, so a hidden column loses its name and its cells
  // together. Cells beyond the last definition have no priority to check and are shown.
  auto shown = [&](size_t i) {
    return i >= table.ColumnDefinitions.size() || opts.Wide || table.ColumnDefinitions[i].Priority == 0;
  };
  if (!opts.NoHeaders) {
    // The tab depends on whether something was already written, not on i, because the first column
    // itself may be hidden.
    bool first = true;
    for (size_t i = 0; i < table.ColumnDefinitions.size(); ++i) {
      if (!shown(i)) continue;
      if (!first) out += '\t';
      first = false;
      out += Upper(table.ColumnDefinitions[i].Name);
    }
    out += '\n';
  }
  for (const auto& row : table.Rows) {
    if (!opts.ShowAll && HasTrueCondition(row.Conditions, "Completed")) continue;
    bool first = true;
    for (size_t i = 0; i < row.Cells.size(); ++i) {
      if (!shown(i)) continue;
      if (!first) out += '\t';
      first = false;
      // A cell without a value is blank here, whereas Render writes "<nil>" for the rows of a
      // handler.
      out += CellText(row.Cells[i].value, "");
    }
    out += '\n';
  }
}

std::string HumanReadablePrinter::Aligned(const std::string& text) const {
  return skip_tab_writer_ ? text : AlignColumns(text);
}

Error HumanReadablePrinter::PrintObj(const runtime::Object& obj, std::string& out) {
  std::string text;
  Error result = Render(obj, text);
  // The text is added even when Render failed: last_type_ may already record a header as written,
  // and dropping that header would leave the following objects without one.
  out += Aligned(text);
  return result;
}

// Does not align here, because columns fitted to one object would not match those of the next; the
// writer sees them together.
Error HumanReadablePrinter::PrintObj(const runtime::Object& obj, TabWriter& w) {
  std::string text;
  Error result = Render(obj, text);
  w.Write(text);
  return result;
}

Error HumanReadablePrinter::Render(const runtime::Object& obj, std::string& text) {
  Error result;
  // Tables are recognised before the registry is searched and leave last_type_ alone. The copy is
  // needed because DecorateTable edits columns and rows, while `obj` belongs to the caller.
  if (const auto* table = obj.As<metav1alpha1::Table>()) {
    metav1alpha1::Table t = *table;
    DecorateTable(t, options_);
    // The qualified name is required: inside the class, plain PrintTable would find the member
    // function, which takes different arguments.
    printers::PrintTable(t, text, options_);
    return {};
  }
  auto it = obj.empty() ? handlers_.end() : handlers_.find(obj.type());
  if (it == handlers_.end()) {
    const auto* u = obj.As<machinery::apis::meta::v1::unstructured::Unstructured>();
    if (!u) {
      if (obj.empty() || !machinery::api::meta::Accessor(const_cast<runtime::Object&>(obj)).ok()) {
        return Error(base::InvalidArgument(fmt::format("error: unknown type {}", obj.empty() ? "<nil>" : obj.TypeName())));
      }
      // An object with metadata could be printed field by field, but only
      // in its untyped form: name what would have printed it.
      std::vector<std::string_view> known;
      for (const auto& [type, e] : handlers_) known.push_back(e.qualified_name);
      // handlers_ is ordered by pointer, so without sorting the message could differ from run to
      // run.
      std::sort(known.begin(), known.end());
      return Error(base::InvalidArgument(fmt::format("error: unknown type *{}, expected unstructured in map[{}]",
                                                     obj.TypeName(), fmt::join(known, " "))));
    }
    return PrintUnstructured(*u, obj.type(), text);
  }
  const Entry& e = it->second;
  // Printing Pod, Pod, Service, Pod writes three headers, since only the type printed last is
  // remembered.
  if (!options_.NoHeaders && obj.type() != last_type_) {
    std::vector<std::string> headers;
    if (options_.WithNamespace) headers.push_back("NAMESPACE");
    for (const Column& c : e.columns) {
      if (options_.Wide || c.Priority == 0) headers.push_back(Upper(c.Name));
    }
    for (auto& h : FormatLabelHeaders(options_.ColumnLabels)) headers.push_back(std::move(h));
    for (auto& h : FormatShowLabelsHeader(options_.ShowLabels, e.qualified_name)) headers.push_back(std::move(h));
    PrintHeader(headers, text);
    last_type_ = obj.type();
  }
  if (e.rows) {
    auto [rows, err] = e.row_fn(obj, options_);
    if (err) {
      // The header is written all the same: lastType already says it was.
      return err;
    }
    for (auto& row : rows) {
      const auto* meta = RowMeta(row);
      if (options_.WithNamespace) text += (meta ? meta->Namespace : "") + "\t";
      for (size_t i = 0; i < row.Cells.size(); ++i) {
        std::string cell = CellText(row.Cells[i].value, "<nil>");
        // The kind goes on the first cell by position, so a row handler has to put the name first.
        // DecorateTable instead looks for the column whose format is "name".
        if (i == 0 && options_.WithKind && !options_.Kind.empty()) cell = options_.Kind + "/" + cell;
        text += (i ? "\t" : "") + cell;
      }
      if (meta && (!options_.ColumnLabels.empty() || options_.ShowLabels)) {
        for (const auto& v : LabelValues(meta->Labels, options_)) text += "\t" + v;
      }
      text += '\n';
    }
  } else {
    // Nothing is added around a text handler's output: it gets options_ and has to write the
    // namespace, kind prefix, labels and line end itself, in the order of the header above.
    result = e.text_fn(obj, text, options_);
  }
  return result;
}

}  // namespace unicorv::pkg::printers
