/*
 * Turns a pod into a table row and registers the print handlers. PrintPod starts from the pod's
 * reason or phase, lets an unfinished init container override it, looks at the regular containers
 * only when no init container is pending, and lets a deletion mark override all of that.
 * PrintPodList runs it once per item. AddHandlers registers both under one column list, whose
 * order the cells must follow, and then calls the registration of the other families.
 */
#include <fmt/format.h>

#include "machinery/apis/meta/v1/field_docs.h"
#include "pkg/printers/internalversion/line.h"
#include "pkg/printers/internalversion/printers.h"

namespace unicorv::pkg::printers::internalversion {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Cell = metav1alpha1::Cell;

namespace {

const std::vector<metav1alpha1::TableRowCondition>& Succeeded() {
  // Built on the first call and never deleted, so the returned reference stays valid even while
  // other statics are destroyed at exit. PrintPod copies the list into its row.
  static const auto* c = new std::vector<metav1alpha1::TableRowCondition>{
      {"Completed", "True", "Succeeded", "The pod has completed successfully."}};
  return *c;
}
const std::vector<metav1alpha1::TableRowCondition>& Failed() {
  static const auto* c =
      new std::vector<metav1alpha1::TableRowCondition>{{"Completed", "True", "Failed", "The pod failed."}};
  return *c;
}

// Order and count must match the cells PrintPod pushes: five in any output, then the two with
// Priority 1, which belong to wide output.
std::vector<metav1alpha1::TableColumnDefinition> PodColumns() {
  return {
      {.Name = "Name", .Type = "string", .Format = "name", .Description = metav1::kObjectMetaNameDoc},
      {.Name = "Ready", .Type = "string", .Description = "The aggregate readiness state of this pod for accepting traffic."},
      {.Name = "Status", .Type = "string", .Description = "The aggregate status of the containers in this pod."},
      {.Name = "Restarts", .Type = "integer",
       .Description = "The number of times the containers in this pod have been restarted."},
      {.Name = "Age", .Type = "string", .Description = metav1::kObjectMetaCreationTimestampDoc},
      {.Name = "IP", .Type = "string",
       .Description = "IP address allocated to the pod. Routable at least within the cluster. Empty if not yet allocated.",
       .Priority = 1},
      {.Name = "Node", .Type = "string",
       .Description = "NodeName is a request to schedule this pod onto a specific node. If it is non-empty, the scheduler "
                      "simply schedules this pod onto that node, assuming that it fits resource requirements.",
       .Priority = 1},
  };
}

std::string OrNone(const std::string& s) { return s.empty() ? "<none>" : s; }

}  // namespace

std::string TranslateTimestamp(const metav1::Time& t, const base::clock::PassiveClock& clock) {
  if (t.IsZero()) return "<unknown>";
  auto now = clock.Now().time_since_epoch();
  // Seconds and nanoseconds are added together so that the fraction of a second counts in the age.
  auto then = std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos());
  return ShortHumanDuration(std::chrono::duration_cast<base::clock::Duration>(now - then));
}

std::pair<Rows, Error> PrintPod(const api::Pod& pod, const PrintOptions& opts) {
  const auto& st = pod.Status;
  std::string reason = st.Reason.empty() ? st.Phase : st.Reason;
  int64_t restarts = 0;
  int ready = 0;
  metav1alpha1::TableRow row;
  if (st.Phase == "Succeeded") row.Conditions = Succeeded();
  if (st.Phase == "Failed") row.Conditions = Failed();

  bool initializing = false;
  for (size_t i = 0; i < st.InitContainerStatuses.size(); ++i) {
    const auto& c = st.InitContainerStatuses[i];
    restarts += c.RestartCount;
    const auto& term = c.State.Terminated;
    const auto& wait = c.State.Waiting;
    // Only exit code 0 counts as done. The first container that is not done sets the reason and
    // ends the loop, so later ones add no restarts.
    if (term && term->ExitCode == 0) continue;
    initializing = true;
    if (term) {
      if (!term->Reason.empty()) {
        reason = "Init:" + term->Reason;
      } else if (term->Signal != 0) {
        reason = fmt::format("Init:Signal:{}", term->Signal);
      } else {
        reason = fmt::format("Init:ExitCode:{}", term->ExitCode);
      }
    } else if (wait && !wait->Reason.empty() && wait->Reason != "PodInitializing") {
      reason = "Init:" + wait->Reason;
    } else {
      // The containers before index i are all finished, so i is also the number done: with two
      // init containers and the first one finished, the text is "Init:1/2".
      reason = fmt::format("Init:{}/{}", i, pod.Spec.InitContainers.size());
    }
    break;
  }
  if (!initializing) {
    // Drops the init containers' restarts once none is pending: 4 there and 1 in a regular
    // container show as 1.
    restarts = 0;
    // Walked from last to first, each reason overwriting the one set before, so the first
    // container in the list that has something to report decides the status.
    for (auto it = st.ContainerStatuses.rbegin(); it != st.ContainerStatuses.rend(); ++it) {
      restarts += it->RestartCount;
      const auto& term = it->State.Terminated;
      const auto& wait = it->State.Waiting;
      if (wait && !wait->Reason.empty()) {
        reason = wait->Reason;
      } else if (term && !term->Reason.empty()) {
        reason = term->Reason;
      } else if (term) {
        reason = term->Signal != 0 ? fmt::format("Signal:{}", term->Signal) : fmt::format("ExitCode:{}", term->ExitCode);
      } else if (it->Ready && it->State.Running) {
        // Reached only without a waiting reason and without a termination, so a ready flag left on
        // a terminated container is not counted.
        ++ready;
      }
    }
  }
  // Tests st.Reason rather than reason, which may by now hold a container's text.
  if (pod.ObjectMeta.DeletionTimestamp) reason = st.Reason == "NodeLost" ? "Unknown" : "Terminating";

  row.Cells.push_back(Cell{pod.ObjectMeta.Name});
  row.Cells.push_back(Cell{fmt::format("{}/{}", ready, pod.Spec.Containers.size())});
  row.Cells.push_back(Cell{reason});
  row.Cells.push_back(Cell{restarts});
  row.Cells.push_back(Cell{TranslateTimestamp(pod.ObjectMeta.CreationTimestamp)});
  if (opts.Wide) {
    row.Cells.push_back(Cell{OrNone(st.PodIP)});
    row.Cells.push_back(Cell{OrNone(pod.Spec.NodeName)});
  }
  row.Object.Object = runtime::Object::From(pod);
  return {Rows{std::move(row)}, {}};
}

std::pair<Rows, Error> PrintPodList(const api::PodList& list, const PrintOptions& opts) {
  Rows rows;
  rows.reserve(list.Items.size());
  for (const auto& pod : list.Items) {
    auto [r, err] = PrintPod(pod, opts);
    // One failing pod drops the rows gathered so far, so the caller gets the error and no partial
    // list.
    if (err) return {{}, err};
    rows.insert(rows.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
  }
  return {std::move(rows), {}};
}

void AddHandlers(HumanReadablePrinter& p) {
  auto columns = PodColumns();
  (void)p.TableHandler<api::PodList>("api", columns, PrintPodList);
  (void)p.TableHandler<api::Pod>("api", columns, PrintPod);
  AddCoreHandlers(p);
  AddWorkloadHandlers(p);
  AddAccessHandlers(p);
  AddOtherHandlers(p);
}

}  // namespace unicorv::pkg::printers::internalversion
