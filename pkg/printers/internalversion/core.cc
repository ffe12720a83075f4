// Rows of the core kinds other than pods.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings/text.h"
#include "machinery/labels/labels.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/printers/internalversion/line.h"

namespace unicorv::pkg::printers::internalversion {

namespace api = ::unicorv::pkg::api;
using machinery::labels::FormatLabels;

namespace {

std::string ServiceExternalIP(const api::Service& svc, bool wide) {
  const auto& spec = svc.Spec;
  if (spec.Type == "ClusterIP" || spec.Type == "NodePort") {
    if (!spec.ExternalIPs.empty()) return base::strings::Join(spec.ExternalIPs, ",");
    return spec.Type == "ClusterIP" ? "<none>" : "<nodes>";
  }
  if (spec.Type == "LoadBalancer") {
    std::string lb = LoadBalancerStatusText(svc.Status.LoadBalancer, wide);
    if (spec.ExternalIPs.empty()) return lb.empty() ? "<pending>" : lb;
    std::vector<std::string> all;
    if (!lb.empty()) {
      for (auto piece : base::strings::Split(lb, ',')) all.emplace_back(piece);
    }
    all.insert(all.end(), spec.ExternalIPs.begin(), spec.ExternalIPs.end());
    return base::strings::Join(all, ",");
  }
  if (spec.Type == "ExternalName") return spec.ExternalName;
  return "<unknown>";
}

std::string PortString(const std::vector<api::ServicePort>& ports) {
  std::vector<std::string> pieces;
  pieces.reserve(ports.size());
  for (const auto& p : ports) {
    pieces.push_back(p.NodePort > 0 ? fmt::format("{}:{}/{}", p.Port, p.NodePort, p.Protocol)
                                    : fmt::format("{}/{}", p.Port, p.Protocol));
  }
  return base::strings::Join(pieces, ",");
}

std::string HostPort(const std::string& ip, int32_t port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

}  // namespace

std::string FormatEndpoints(const api::Endpoints& ep, const std::set<std::string>* ports) {
  if (ep.Subsets.empty()) return "<none>";
  std::vector<std::string> list;
  int total = 0;
  bool more = false;
  for (const auto& ss : ep.Subsets) {
    for (const auto& port : ss.Ports) {
      if (ports && ports->count(port.Name) == 0) continue;
      for (const auto& addr : ss.Addresses) {
        if (list.size() == 3) more = true;
        if (!more) list.push_back(HostPort(addr.IP, port.Port));
        ++total;
      }
    }
  }
  std::string r = base::strings::Join(list, ",");
  return more ? fmt::format("{} + {} more...", r, total - 3) : r;
}

namespace {

// The first address of type "ExternalIP".
std::string NodeExternalIP(const api::Node& node) {
  for (const auto& a : node.Status.Addresses) {
    if (a.Type == "ExternalIP") return a.Address;
  }
  return "<none>";
}

std::string StorageQuantity(const api::ResourceList& list) {
  auto it = list.find("storage");
  return it == list.end() ? machinery::api::resource::Quantity().String() : it->second.String();
}

bool LastSeenBefore(const api::Event& a, const api::Event& b) {
  return std::make_pair(a.LastTimestamp.UnixSeconds(), a.LastTimestamp.Nanos()) <
         std::make_pair(b.LastTimestamp.UnixSeconds(), b.LastTimestamp.Nanos());
}

constexpr char kStorageClassAnnotation[] = "volume.beta.corvane.internal/storage-class";

}  // namespace

void AddCoreHandlers(HumanReadablePrinter& p) {
  Register<api::PodTemplate, api::PodTemplateList>(
      p, "api", {"TEMPLATE", "CONTAINER(S)", "IMAGE(S)", "PODLABELS"}, {},
      [](const api::PodTemplate& t, std::string& out, const PrintOptions& o) -> Error {
        auto cells = ContainerCells(t.Template.Spec.Containers);
        cells.insert(cells.begin(), NameCell(t.ObjectMeta, o));
        cells.push_back(FormatLabels(t.Template.ObjectMeta.Labels));
        Write(out, t.ObjectMeta, o, {.cells = cells});
        return {};
      });
  Register<api::ReplicationController, api::ReplicationControllerList>(
      p, "api", {"NAME", "DESIRED", "CURRENT", "READY", "AGE"}, {"CONTAINER(S)", "IMAGE(S)", "SELECTOR"},
      [](const api::ReplicationController& rc, std::string& out, const PrintOptions& o) -> Error {
        std::vector<std::string> wide;
        if (rc.Spec.Template) wide = ContainerCells(rc.Spec.Template->Spec.Containers);
        else wide = {"", ""};
        wide.push_back(FormatLabels(rc.Spec.Selector));
        Write(out, rc.ObjectMeta, o,
              {.cells = {NameCell(rc.ObjectMeta, o), std::to_string(rc.Spec.Replicas), std::to_string(rc.Status.Replicas),
                         std::to_string(rc.Status.ReadyReplicas), Age(rc.ObjectMeta)},
               .wide = wide});
        return {};
      });
  Register<api::Service, api::ServiceList>(
      p, "api", {"NAME", "CLUSTER-IP", "EXTERNAL-IP", "PORT(S)", "AGE"}, {"SELECTOR"},
      [](const api::Service& svc, std::string& out, const PrintOptions& o) -> Error {
        Write(out, svc.ObjectMeta, o,
              {.cells = {NameCell(svc.ObjectMeta, o), svc.Spec.ClusterIP, ServiceExternalIP(svc, o.Wide),
                         PortString(svc.Spec.Ports), Age(svc.ObjectMeta)},
               .wide = {FormatLabels(svc.Spec.Selector ? *svc.Spec.Selector : std::map<std::string, std::string>{})}});
        return {};
      });
  Register<api::Endpoints, api::EndpointsList>(
      p, "api", {"NAME", "ENDPOINTS", "AGE"}, {},
      [](const api::Endpoints& ep, std::string& out, const PrintOptions& o) -> Error {
        Write(out, ep.ObjectMeta, o, {.cells = {NameCell(ep.ObjectMeta, o), FormatEndpoints(ep), Age(ep.ObjectMeta)}});
        return {};
      });
  Register<api::Node, api::NodeList>(
      p, "api", {"NAME", "STATUS", "AGE", "VERSION"}, {"EXTERNAL-IP", "OS-IMAGE", "KERNEL-VERSION"},
      [](const api::Node& node, std::string& out, const PrintOptions& o) -> Error {
        if (Error err = NotNamespaced(o, "node")) return err;
        std::map<std::string, const api::NodeCondition*> conditions;
        for (const auto& c : node.Status.Conditions) conditions[c.Type] = &c;
        std::vector<std::string> status;
        if (auto it = conditions.find("Ready"); it != conditions.end()) {
          status.push_back(it->second->Status == "True" ? it->second->Type : "Not" + it->second->Type);
        }
        if (status.empty()) status.push_back("Unknown");
        if (node.Spec.Unschedulable) status.push_back("SchedulingDisabled");
        if (auto it = node.ObjectMeta.Labels.find("corvadm.alpha.corvane.internal/role");
            it != node.ObjectMeta.Labels.end() && !it->second.empty()) {
          status.push_back(it->second);
        }
        const auto& info = node.Status.NodeInfo;
        Write(out, node.ObjectMeta, o,
              {.namespaced = false,
               .cells = {NameCell(node.ObjectMeta, o), base::strings::Join(status, ","), Age(node.ObjectMeta), info.CorvletVersion},
               .wide = {NodeExternalIP(node), info.OSImage.empty() ? "<unknown>" : info.OSImage,
                        info.KernelVersion.empty() ? "<unknown>" : info.KernelVersion}});
        return {};
      });
  Register<api::ComponentStatus, api::ComponentStatusList>(
      p, "api", {"NAME", "STATUS", "MESSAGE", "ERROR"}, {},
      [](const api::ComponentStatus& cs, std::string& out, const PrintOptions& o) -> Error {
        if (Error err = NotNamespaced(o, "componentStatus")) return err;
        std::string status = "Unknown", message, error;
        for (const auto& c : cs.Conditions) {
          if (c.Type != "Healthy") continue;
          status = c.Status == "True" ? "Healthy" : "Unhealthy";
          message = c.Message;
          error = c.Error;
          break;
        }
        Write(out, cs.ObjectMeta, o, {.namespaced = false, .cells = {NameCell(cs.ObjectMeta, o), status, message, error}});
        return {};
      });
  (void)p.Handler<api::Event>("api",
                              {"LASTSEEN", "FIRSTSEEN", "COUNT", "NAME", "KIND", "SUBOBJECT", "TYPE", "REASON", "SOURCE",
                               "MESSAGE"},
                              {}, PrintEvent);
  (void)p.Handler<api::EventList>(
      "api",
      {"LASTSEEN", "FIRSTSEEN", "COUNT", "NAME", "KIND", "SUBOBJECT", "TYPE", "REASON", "SOURCE", "MESSAGE"}, {},
      [](const api::EventList& list, std::string& out, const PrintOptions& o) -> Error {
        // Earliest last-seen first; the caller's list is left as it is.
        std::vector<const api::Event*> events;
        for (const auto& e : list.Items) events.push_back(&e);
        std::stable_sort(events.begin(), events.end(),
                         [](const api::Event* a, const api::Event* b) { return LastSeenBefore(*a, *b); });
        for (const api::Event* e : events) {
          if (Error err = PrintEvent(*e, out, o)) return err;
        }
        return {};
      });
  p.ListOrder<api::EventList>([](const api::EventList& list) {
    api::EventList sorted = list;
    std::stable_sort(sorted.Items.begin(), sorted.Items.end(), LastSeenBefore);
    return sorted;
  });
  Register<api::LimitRange, api::LimitRangeList>(
      p, "api", {"NAME", "AGE"}, {}, [](const api::LimitRange& l, std::string& out, const PrintOptions& o) -> Error {
        return PrintObjectMeta(l.ObjectMeta, out, o, true);
      });
  Register<api::ResourceQuota, api::ResourceQuotaList>(
      p, "api", {"NAME", "AGE"}, {}, [](const api::ResourceQuota& q, std::string& out, const PrintOptions& o) -> Error {
        return PrintObjectMeta(q.ObjectMeta, out, o, true);
      });
  Register<api::Namespace, api::NamespaceList>(
      p, "api", {"NAME", "STATUS", "AGE"}, {},
      [](const api::Namespace& ns, std::string& out, const PrintOptions& o) -> Error {
        if (Error err = NotNamespaced(o, "namespace")) return err;
        Write(out, ns.ObjectMeta, o,
              {.namespaced = false, .cells = {NameCell(ns.ObjectMeta, o), ns.Status.Phase, Age(ns.ObjectMeta)}});
        return {};
      });
  Register<api::Secret, api::SecretList>(
      p, "api", {"NAME", "TYPE", "DATA", "AGE"}, {},
      [](const api::Secret& s, std::string& out, const PrintOptions& o) -> Error {
        Write(out, s.ObjectMeta, o,
              {.cells = {NameCell(s.ObjectMeta, o), s.Type, std::to_string(s.Data.size()), Age(s.ObjectMeta)}});
        return {};
      });
  Register<api::ServiceAccount, api::ServiceAccountList>(
      p, "api", {"NAME", "SECRETS", "AGE"}, {},
      [](const api::ServiceAccount& sa, std::string& out, const PrintOptions& o) -> Error {
        Write(out, sa.ObjectMeta, o,
              {.cells = {NameCell(sa.ObjectMeta, o), std::to_string(sa.Secrets.size()), Age(sa.ObjectMeta)}});
        return {};
      });
  Register<api::PersistentVolumeClaim, api::PersistentVolumeClaimList>(
      p, "api", {"NAME", "STATUS", "VOLUME", "CAPACITY", "ACCESSMODES", "STORAGECLASS", "AGE"}, {},
      [](const api::PersistentVolumeClaim& pvc, std::string& out, const PrintOptions& o) -> Error {
        std::string capacity, modes;
        if (!pvc.Spec.VolumeName.empty()) {
          capacity = StorageQuantity(pvc.Status.Capacity);
          modes = api::helper::GetAccessModesAsString(pvc.Status.AccessModes);
        }
        std::string cls;
        if (auto it = pvc.ObjectMeta.Annotations.find(kStorageClassAnnotation); it != pvc.ObjectMeta.Annotations.end()) {
          cls = it->second;
        } else if (pvc.Spec.StorageClassName) {
          cls = *pvc.Spec.StorageClassName;
        }
        Write(out, pvc.ObjectMeta, o,
              {.cells = {NameCell(pvc.ObjectMeta, o), pvc.Status.Phase, pvc.Spec.VolumeName, capacity, modes, cls,
                         Age(pvc.ObjectMeta)}});
        return {};
      });
  Register<api::PersistentVolume, api::PersistentVolumeList>(
      p, "api", {"NAME", "CAPACITY", "ACCESSMODES", "RECLAIMPOLICY", "STATUS", "CLAIM", "STORAGECLASS", "REASON", "AGE"},
      {}, [](const api::PersistentVolume& pv, std::string& out, const PrintOptions& o) -> Error {
        if (Error err = NotNamespaced(o, "persistentVolume")) return err;
        std::string claim = pv.Spec.ClaimRef ? pv.Spec.ClaimRef->Namespace + "/" + pv.Spec.ClaimRef->Name : "";
        std::string cls = pv.Spec.StorageClassName;
        if (auto it = pv.ObjectMeta.Annotations.find(kStorageClassAnnotation); it != pv.ObjectMeta.Annotations.end()) {
          cls = it->second;
        }
        Write(out, pv.ObjectMeta, o,
              {.namespaced = false,
               .cells = {NameCell(pv.ObjectMeta, o), StorageQuantity(pv.Spec.Capacity),
                         api::helper::GetAccessModesAsString(pv.Spec.AccessModes), pv.Spec.PersistentVolumeReclaimPolicy,
                         pv.Status.Phase, claim, cls, pv.Status.Reason, Age(pv.ObjectMeta)}});
        return {};
      });
  Register<api::ConfigMap, api::ConfigMapList>(
      p, "api", {"NAME", "DATA", "AGE"}, {},
      [](const api::ConfigMap& cm, std::string& out, const PrintOptions& o) -> Error {
        Write(out, cm.ObjectMeta, o,
              {.cells = {NameCell(cm.ObjectMeta, o), std::to_string(cm.Data.size()), Age(cm.ObjectMeta)}});
        return {};
      });
}

Error PrintEvent(const api::Event& e, std::string& out, const PrintOptions& o) {
  auto when = [&](const metav1::Time& t) { return o.AbsoluteTimestamps ? t.String() : TranslateTimestamp(t); };
  const std::string source = FormatEventSource(e.Source);
  std::string name = o.WithKind && !o.Kind.empty() ? o.Kind + "/" + e.InvolvedObject.Name : e.InvolvedObject.Name;
  Write(out, e.ObjectMeta, o,
        {.cells = {when(e.LastTimestamp), when(e.FirstTimestamp), std::to_string(e.Count), name, e.InvolvedObject.Kind,
                   e.InvolvedObject.FieldPath, e.Type, e.Reason, source, e.Message}});
  return {};
}

}  // namespace unicorv::pkg::printers::internalversion
