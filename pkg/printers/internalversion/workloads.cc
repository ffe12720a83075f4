// Rows of the workload kinds.
#include <fmt/format.h>

#include <ctime>

#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/labels/labels.h"
#include "pkg/apis/apps/types.h"
#include "pkg/apis/autoscaling/types.h"
#include "pkg/apis/batch/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/policy/types.h"
#include "pkg/printers/internalversion/line.h"

namespace unicorv::pkg::printers::internalversion {

namespace apps = ::unicorv::pkg::apis::apps;
namespace autoscaling = ::unicorv::pkg::apis::autoscaling;
namespace batch = ::unicorv::pkg::apis::batch;
namespace extensions = ::unicorv::pkg::apis::extensions;
namespace policy = ::unicorv::pkg::apis::policy;
using machinery::labels::FormatLabels;

namespace {

// The selector's text form ("" for none or an empty one), or the error of
// an invalid one.
base::Result<std::string> SelectorText(const std::optional<metav1::LabelSelector>& s) {
  if (!s) return std::string();
  auto sel = metav1::LabelSelectorAsSelector(s ? &*s : nullptr);
  if (!sel.ok()) return sel.status();
  return sel->String();
}

std::string FormatSelector(const std::optional<metav1::LabelSelector>& s) {
  return metav1::FormatLabelSelector(s ? &*s : nullptr);
}

// The container cells, then the selector cell.
std::vector<std::string> Wide(const ::unicorv::pkg::api::PodTemplateSpec& t, std::string selector) {
  auto cells = ContainerCells(t.Spec.Containers);
  cells.push_back(std::move(selector));
  return cells;
}

std::string RFC1123Z(const metav1::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string Bound(const std::optional<::unicorv::machinery::util::intstr::IntOrString>& v) {
  return v ? v->String() : "N/A";
}

std::string Percent(std::optional<int32_t> v, const char* fallback) { return v ? fmt::format("{}%", *v) : fallback; }

}  // namespace

std::string FormatHPAMetrics(const std::vector<autoscaling::MetricSpec>& specs,
                             const std::vector<autoscaling::MetricStatus>& statuses) {
  if (specs.empty()) return "<none>";
  std::vector<std::string> list;
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    const autoscaling::MetricStatus* status = statuses.size() > i ? &statuses[i] : nullptr;
    std::string current = "<unknown>";
    if (spec.Type == "Pods" && spec.Pods) {
      if (status && status->Pods) current = status->Pods->CurrentAverageValue.String();
      list.push_back(fmt::format("{} / {}", current, spec.Pods->TargetAverageValue.String()));
    } else if (spec.Type == "Object" && spec.Object) {
      if (status && status->Object) current = status->Object->CurrentValue.String();
      list.push_back(fmt::format("{} / {}", current, spec.Object->TargetValue.String()));
    } else if (spec.Type == "Resource" && spec.Resource) {
      if (spec.Resource->TargetAverageValue) {
        if (status && status->Resource) current = status->Resource->CurrentAverageValue.String();
        list.push_back(fmt::format("{} / {}", current, spec.Resource->TargetAverageValue->String()));
      } else {
        if (status && status->Resource && status->Resource->CurrentAverageUtilization) {
          current = fmt::format("{}%", *status->Resource->CurrentAverageUtilization);
        }
        list.push_back(fmt::format("{} / {}", current, Percent(spec.Resource->TargetAverageUtilization, "<auto>")));
      }
    } else {
      list.push_back("<unknown type>");
    }
  }
  if (list.size() > 2) return fmt::format("{}, {} + {} more...", list[0], list[1], list.size() - 2);
  return list.size() == 2 ? list[0] + ", " + list[1] : list[0];
}

void AddWorkloadHandlers(HumanReadablePrinter& p) {
  const std::vector<std::string> kWide = {"CONTAINER(S)", "IMAGE(S)", "SELECTOR"};
  Register<policy::PodDisruptionBudget, policy::PodDisruptionBudgetList>(
      p, "policy", {"NAME", "MIN-AVAILABLE", "MAX-UNAVAILABLE", "ALLOWED-DISRUPTIONS", "AGE"}, {},
      [](const policy::PodDisruptionBudget& b, std::string& out, const PrintOptions& o) -> Error {
        Write(out, b.ObjectMeta, o,
              {.labels = false,
               .cells = {NameCell(b.ObjectMeta, o), Bound(b.Spec.MinAvailable), Bound(b.Spec.MaxUnavailable),
                         std::to_string(b.Status.PodDisruptionsAllowed), Age(b.ObjectMeta)}});
        return {};
      });
  Register<extensions::ReplicaSet, extensions::ReplicaSetList>(
      p, "extensions", {"NAME", "DESIRED", "CURRENT", "READY", "AGE"}, kWide,
      [](const extensions::ReplicaSet& rs, std::string& out, const PrintOptions& o) -> Error {
        Write(out, rs.ObjectMeta, o,
              {.cells = {NameCell(rs.ObjectMeta, o), std::to_string(rs.Spec.Replicas), std::to_string(rs.Status.Replicas),
                         std::to_string(rs.Status.ReadyReplicas), Age(rs.ObjectMeta)},
               .wide = Wide(rs.Spec.Template, FormatSelector(rs.Spec.Selector))});
        return {};
      });
  Register<extensions::DaemonSet, extensions::DaemonSetList>(
      p, "extensions", {"NAME", "DESIRED", "CURRENT", "READY", "UP-TO-DATE", "AVAILABLE", "NODE-SELECTOR", "AGE"}, kWide,
      [](const extensions::DaemonSet& ds, std::string& out, const PrintOptions& o) -> Error {
        if (o.WithNamespace) out += ds.ObjectMeta.Namespace + "\t";
        auto sel = SelectorText(ds.Spec.Selector);
        if (!sel.ok()) return Error(sel.status());
        const auto& st = ds.Status;
        Write(out, ds.ObjectMeta, o,
              {.namespaced = false,
               .cells = {NameCell(ds.ObjectMeta, o), std::to_string(st.DesiredNumberScheduled),
                         std::to_string(st.CurrentNumberScheduled), std::to_string(st.NumberReady),
                         std::to_string(st.UpdatedNumberScheduled), std::to_string(st.NumberAvailable),
                         FormatLabels(ds.Spec.Template.Spec.NodeSelector), Age(ds.ObjectMeta)},
               .wide = Wide(ds.Spec.Template, *sel)});
        return {};
      });
  Register<batch::Job, batch::JobList>(
      p, "batch", {"NAME", "DESIRED", "SUCCESSFUL", "AGE"}, kWide,
      [](const batch::Job& job, std::string& out, const PrintOptions& o) -> Error {
        if (o.WithNamespace) out += job.ObjectMeta.Namespace + "\t";
        auto sel = SelectorText(job.Spec.Selector);
        if (!sel.ok()) return Error(sel.status());
        Write(out, job.ObjectMeta, o,
              {.namespaced = false,
               .cells = {NameCell(job.ObjectMeta, o),
                         job.Spec.Completions ? std::to_string(*job.Spec.Completions) : "<none>",
                         std::to_string(job.Status.Succeeded), Age(job.ObjectMeta)},
               .wide = Wide(job.Spec.Template, *sel)});
        return {};
      });
  Register<batch::CronJob, batch::CronJobList>(
      // Its lines carry no wide cells, so its header names none either.
      p, "batch", {"NAME", "SCHEDULE", "SUSPEND", "ACTIVE", "LAST-SCHEDULE"}, {},
      [](const batch::CronJob& cj, std::string& out, const PrintOptions& o) -> Error {
        std::string suspend = cj.Spec.Suspend ? (*cj.Spec.Suspend ? "True" : "False") : "<unset>";
        std::string last = cj.Status.LastScheduleTime ? RFC1123Z(*cj.Status.LastScheduleTime) : "<none>";
        // The name never takes the kind prefix, and the line carries no wide cells.
        PrintOptions plain = o;
        plain.Wide = false;
        Write(out, cj.ObjectMeta, plain,
              {.labels = false,
               .cells = {cj.ObjectMeta.Name, cj.Spec.Schedule, suspend, std::to_string(cj.Status.Active.size()), last}});
        return {};
      });
  Register<apps::StatefulSet, apps::StatefulSetList>(
      // Wide lines carry the container and selector cells, so the header names them.
      p, "apps", {"NAME", "DESIRED", "CURRENT", "AGE"}, kWide,
      [](const apps::StatefulSet& ss, std::string& out, const PrintOptions& o) -> Error {
        Write(out, ss.ObjectMeta, o,
              {.cells = {NameCell(ss.ObjectMeta, o), std::to_string(ss.Spec.Replicas), std::to_string(ss.Status.Replicas),
                         Age(ss.ObjectMeta)},
               .wide = Wide(ss.Spec.Template, FormatSelector(ss.Spec.Selector))});
        return {};
      });
  Register<extensions::Deployment, extensions::DeploymentList>(
      p, "extensions", {"NAME", "DESIRED", "CURRENT", "UP-TO-DATE", "AVAILABLE", "AGE"}, kWide,
      [](const extensions::Deployment& d, std::string& out, const PrintOptions& o) -> Error {
        if (o.WithNamespace) out += d.ObjectMeta.Namespace + "\t";
        auto sel = SelectorText(d.Spec.Selector);
        if (!sel.ok()) return Error(sel.status());
        Write(out, d.ObjectMeta, o,
              {.namespaced = false,
               .cells = {NameCell(d.ObjectMeta, o), std::to_string(d.Spec.Replicas), std::to_string(d.Status.Replicas),
                         std::to_string(d.Status.UpdatedReplicas), std::to_string(d.Status.AvailableReplicas),
                         Age(d.ObjectMeta)},
               .wide = Wide(d.Spec.Template, *sel)});
        return {};
      });
  Register<autoscaling::HorizontalPodAutoscaler, autoscaling::HorizontalPodAutoscalerList>(
      p, "autoscaling", {"NAME", "REFERENCE", "TARGETS", "MINPODS", "MAXPODS", "REPLICAS", "AGE"}, {},
      [](const autoscaling::HorizontalPodAutoscaler& h, std::string& out, const PrintOptions& o) -> Error {
        Write(out, h.ObjectMeta, o,
              {.cells = {NameCell(h.ObjectMeta, o), h.Spec.ScaleTargetRef.Kind + "/" + h.Spec.ScaleTargetRef.Name,
                         FormatHPAMetrics(h.Spec.Metrics, h.Status.CurrentMetrics),
                         h.Spec.MinReplicas ? std::to_string(*h.Spec.MinReplicas) : "<unset>",
                         std::to_string(h.Spec.MaxReplicas), std::to_string(h.Status.CurrentReplicas),
                         Age(h.ObjectMeta)}});
        return {};
      });
  Register<apps::ControllerRevision, apps::ControllerRevisionList>(
      p, "apps", {"NAME", "CONTROLLER", "REVISION", "AGE"}, {},
      [](const apps::ControllerRevision& r, std::string& out, const PrintOptions& o) -> Error {
        std::string controller = "<none>";
        for (const auto& ref : r.ObjectMeta.OwnerReferences) {
          if (ref.Controller && *ref.Controller) {
            controller = ref.Kind.empty() ? ref.Name : ref.Kind + "/" + ref.Name;
            break;
          }
        }
        Write(out, r.ObjectMeta, o,
              {.cells = {NameCell(r.ObjectMeta, o), controller, std::to_string(r.Revision), Age(r.ObjectMeta)}});
        return {};
      });
}

}  // namespace unicorv::pkg::printers::internalversion
