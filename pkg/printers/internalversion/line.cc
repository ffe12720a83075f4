/*
 * Joins the cells of a legacy kind into one tab-separated line appended to the caller's string. A
 * handler fills a Line, using NameCell and Age for the common cells, and hands it to Write, which
 * settles the namespace, wide and label parts from the options. A handler that refuses a namespace
 * cell calls NotNamespaced before Write, so nothing reaches the output on refusal.
 */
#include "pkg/printers/internalversion/line.h"

namespace unicorv::pkg::printers::internalversion {

std::string NameCell(const metav1::ObjectMeta& m, const PrintOptions& o) {
  return o.WithKind && !o.Kind.empty() ? o.Kind + "/" + m.Name : m.Name;
}

std::string Age(const metav1::ObjectMeta& m) { return TranslateTimestamp(m.CreationTimestamp); }

void Write(std::string& out, const metav1::ObjectMeta& m, const PrintOptions& o, const Line& line) {
  if (line.namespaced && o.WithNamespace) out += m.Namespace + "\t";
  for (size_t i = 0; i < line.cells.size(); ++i) {
    if (i > 0) out += '\t';
    out += line.cells[i];
  }
  if (o.Wide) {
    for (const auto& c : line.wide) out += "\t" + c;
  }
  // The newline is written here only when label cells are off; otherwise the label calls below end
  // the line.
  if (!line.labels) {
    out += '\n';
    return;
  }
  out += AppendLabels(m.Labels, o.ColumnLabels);
  out += AppendAllLabels(o.ShowLabels, m.Labels);
}

Error PrintObjectMeta(const metav1::ObjectMeta& m, std::string& out, const PrintOptions& o, bool namespaced) {
  Write(out, m, o, {.namespaced = namespaced, .cells = {NameCell(m, o), Age(m)}});
  return {};
}

std::string FormatEventSource(const ::unicorv::pkg::api::EventSource& source) {
  return source.Host.empty() ? source.Component : source.Component + ", " + source.Host;
}

std::vector<std::string> ContainerCells(const std::vector<::unicorv::pkg::api::Container>& containers) {
  std::string names, images;
  for (size_t i = 0; i < containers.size(); ++i) {
    if (i > 0) {
      names += ',';
      images += ',';
    }
    names += containers[i].Name;
    images += containers[i].Image;
  }
  return {names, images};
}

std::string LoadBalancerStatusText(const ::unicorv::pkg::api::LoadBalancerStatus& s, bool wide) {
  std::string r;
  for (const auto& in : s.Ingress) {
    const std::string& text = !in.IP.empty() ? in.IP : in.Hostname;
    // An entry with neither IP nor host name is skipped before the comma is added, so it leaves no
    // stray separator.
    if (text.empty()) continue;
    if (!r.empty()) r += ',';
    r += text;
  }
  if (!wide && r.size() > 16) {
    r.resize(13);
    r += "...";
  }
  return r;
}

Error NotNamespaced(const PrintOptions& o, const std::string& what) {
  if (!o.WithNamespace) return {};
  return Error(base::InvalidArgument(what + " is not namespaced"));
}

}  // namespace unicorv::pkg::printers::internalversion
