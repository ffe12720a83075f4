// The table form of every kind with a legacy handler: its header and the
// cells of one object, as the server answers them (wide, no decoration).
#include <gtest/gtest.h>

#include "base/strings/text.h"
#include "pkg/apis/apps/types.h"
#include "pkg/apis/batch/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/apis/networking/types.h"
#include "pkg/apis/settings/types.h"
#include "pkg/apis/storage/types.h"
#include "pkg/apis/policy/types.h"
#include "pkg/apis/rbac/types.h"
#include "pkg/printers/internalversion/line.h"

namespace unicorv::pkg::printers::internalversion {
namespace {

namespace api = ::unicorv::pkg::api;
namespace apps = ::unicorv::pkg::apis::apps;
namespace autoscaling = ::unicorv::pkg::apis::autoscaling;
namespace batch = ::unicorv::pkg::apis::batch;
namespace certificates = ::unicorv::pkg::apis::certificates;
namespace extensions = ::unicorv::pkg::apis::extensions;
namespace policy = ::unicorv::pkg::apis::policy;
namespace rbac = ::unicorv::pkg::apis::rbac;
using machinery::api::resource::Quantity;
using machinery::util::intstr::IntOrString;

// Makes an object of any kind that has an ObjectMeta and leaves all other fields at their
// defaults, so a case sets just what its row needs. The creation time stays zero, which makes the
// age cells read "<unknown>" and keeps the expected rows free of the clock.
template <typename T>
T Named(std::string name, std::string ns = "") {
  T t;
  t.ObjectMeta.Name = std::move(name);
  t.ObjectMeta.Namespace = std::move(ns);
  return t;
}

api::PodTemplateSpec Template() {
  api::PodTemplateSpec t;
  t.ObjectMeta.Labels = {{"app", "web"}};
  t.Spec.Containers = {{.Name = "a", .Image = "x"}, {.Name = "b", .Image = "y"}};
  return t;
}
// Prints as "app=web" in a selector cell.
metav1::LabelSelector Selector() { return {.MatchLabels = {{"app", "web"}}}; }
Quantity Q(const char* s) { return machinery::api::resource::MustParse(s); }

// One object and the table expected for it. The object is type-erased so that all kinds fit in one
// vector, and header and row are single strings so that one comparison covers order, count and
// text. A cell that held "|" itself would blur the borders between cells.
struct Case {
  std::string name;
  runtime::Object object;
  std::string header;  // column names joined by "|"
  std::string row;     // cells joined by "|"
};

// Builds the whole list of kinds, each in its own block so that short names can be reused. Some
// blocks push an object, change it and push it again; this relies on Object::From keeping the
// object as it was at the call.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    auto svc = Named<api::Service>("web", "default");
    // The type decides how the external address cell is built, and this one shows the balancer's
    // addresses first and then the external IPs.
    svc.Spec.Type = "LoadBalancer";
    svc.Spec.ClusterIP = "10.0.0.9";
    svc.Spec.ExternalIPs = {"1.2.3.4"};
    // A port without a node port prints as "80/TCP"; one with a node port puts it after a colon,
    // "443:30443/TCP".
    svc.Spec.Ports = {{.Protocol = "TCP", .Port = 80}, {.Protocol = "TCP", .Port = 443, .NodePort = 30443}};
    // Together these make 17 bytes, one more than narrow output leaves whole, so the case would
    // show a cut if wide were ignored.
    svc.Status.LoadBalancer.Ingress = {{.IP = "10.0.0.1"}, {.IP = "10.0.0.2"}};
    // Written with b first, yet std::map orders its keys, so the expected cell starts with a.
    svc.Spec.Selector = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
    // Wide output never shortens the balancer's addresses.
    cases.push_back({"service", runtime::Object::From(svc), "NAME|CLUSTER-IP|EXTERNAL-IP|PORT(S)|AGE|SELECTOR",
                     "web|10.0.0.9|10.0.0.1,10.0.0.2,1.2.3.4|80/TCP,443:30443/TCP|<unknown>|a=1,b=2"});
  }
  {
    auto ep = Named<api::Endpoints>("web", "default");
    api::EndpointSubset ss;
    // Five addresses on one port make five pairs: three are shown and the other two become "+ 2
    // more...". The IPv6 address has to stand in brackets, or its last group could not be told
    // from the port.
    for (const char* ip : {"10.0.0.1", "fd00::1", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) ss.Addresses.push_back({.IP = ip});
    ss.Ports = {{.Port = 80}};
    ep.Subsets = {ss};
    cases.push_back({"endpoints", runtime::Object::From(ep), "NAME|ENDPOINTS|AGE",
                     "web|10.0.0.1:80,[fd00::1]:80,10.0.0.3:80 + 2 more...|<unknown>"});
  }
  {
    auto node = Named<api::Node>("n1");
    // Two Ready conditions that disagree: the later "True" is the one expected in the row.
    node.Status.Conditions = {{.Type = "Ready", .Status = "False"}, {.Type = "Ready", .Status = "True"}};
    // Adds a second piece to the status cell, after the readiness and before the role taken from
    // the label below.
    node.Spec.Unschedulable = true;
    node.ObjectMeta.Labels = {{"corvadm.alpha.corvane.internal/role", "master"}};
    node.Status.NodeInfo.CorvletVersion = "v1.7.0";
    cases.push_back({"node", runtime::Object::From(node), "NAME|STATUS|AGE|VERSION|EXTERNAL-IP|OS-IMAGE|KERNEL-VERSION",
                     "n1|Ready,SchedulingDisabled,master|<unknown>|v1.7.0|<none>|<unknown>|<unknown>"});
    // The first external address is shown; other kinds are passed over.
    node.Status.Addresses = {{.Type = "InternalIP", .Address = "10.0.0.9"},
                             {.Type = "ExternalIP", .Address = "1.2.3.4"},
                             {.Type = "ExternalIP", .Address = "5.6.7.8"}};
    // With these set, both "<unknown>" placeholders give way to the real values in the second row.
    node.Status.NodeInfo.OSImage = "os";
    node.Status.NodeInfo.KernelVersion = "k";
    cases.push_back({"node with addresses", runtime::Object::From(node),
                     "NAME|STATUS|AGE|VERSION|EXTERNAL-IP|OS-IMAGE|KERNEL-VERSION",
                     "n1|Ready,SchedulingDisabled,master|<unknown>|v1.7.0|1.2.3.4|os|k"});
  }
  {
    auto cs = Named<api::ComponentStatus>("scheduler");
    // The "Other" condition is true but passed over; the "Healthy" one is false, so the status
    // reads "Unhealthy", and message and error come from that same condition.
    cs.Conditions = {{.Type = "Other", .Status = "True"}, {.Type = "Healthy", .Status = "False", .Message = "m", .Error = "timeout"}};
    cases.push_back({"component status", runtime::Object::From(cs), "NAME|STATUS|MESSAGE|ERROR",
                     "scheduler|Unhealthy|m|timeout"});
  }
  {
    auto cm = Named<api::ConfigMap>("cfg", "default");
    // DATA is the number of keys, here 2, and no value is shown.
    cm.Data = {{"a", "1"}, {"b", "2"}};
    cases.push_back({"config map", runtime::Object::From(cm), "NAME|DATA|AGE", "cfg|2|<unknown>"});
  }
  {
    auto s = Named<api::Secret>("tok", "default");
    s.Type = "Opaque";
    // As with the config map, the cell holds the number of entries, so the secret's bytes do not
    // appear in the row.
    s.Data = {{"k", machinery::reflect::Bytes("v")}};
    cases.push_back({"secret", runtime::Object::From(s), "NAME|TYPE|DATA|AGE", "tok|Opaque|1|<unknown>"});
  }
  {
    auto sa = Named<api::ServiceAccount>("default", "default");
    // SECRETS is a count of the references; their names are not listed.
    sa.Secrets = {{.Name = "a"}, {.Name = "b"}};
    cases.push_back({"service account", runtime::Object::From(sa), "NAME|SECRETS|AGE", "default|2|<unknown>"});
  }
  {
    auto ns = Named<api::Namespace>("corv-system");
    // The phase goes into the STATUS cell unchanged.
    ns.Status.Phase = "Active";
    cases.push_back({"namespace", runtime::Object::From(ns), "NAME|STATUS|AGE", "corv-system|Active|<unknown>"});
  }
  // This kind and the quota below show nothing but name and age, so an empty object is enough.
  cases.push_back({"limit range", runtime::Object::From(Named<api::LimitRange>("l", "default")), "NAME|AGE",
                   "l|<unknown>"});
  cases.push_back({"resource quota", runtime::Object::From(Named<api::ResourceQuota>("q", "default")), "NAME|AGE",
                   "q|<unknown>"});
  {
    auto pv = Named<api::PersistentVolume>("pv1");
    pv.Spec.Capacity = {{"storage", Q("1Gi")}};
    // Given in reverse on purpose to pin the order: the cell is expected as "RWO,RWX", whatever
    // the order in the spec.
    pv.Spec.AccessModes = {"ReadWriteMany", "ReadWriteOnce"};
    pv.Spec.PersistentVolumeReclaimPolicy = "Retain";
    // A claim reference prints as namespace and name, "default/c".
    pv.Spec.ClaimRef = api::ObjectReference{.Namespace = "default", .Name = "c"};
    pv.Spec.StorageClassName = "fast";
    // The annotation is present but empty, and it still takes precedence over the class "fast" in
    // the spec. The row therefore has two blank cells in a row, the storage class and the unset
    // reason.
    pv.ObjectMeta.Annotations = {{"volume.beta.corvane.internal/storage-class", ""}};
    pv.Status.Phase = "Bound";
    cases.push_back({"persistent volume", runtime::Object::From(pv),
                     "NAME|CAPACITY|ACCESSMODES|RECLAIMPOLICY|STATUS|CLAIM|STORAGECLASS|REASON|AGE",
                     "pv1|1Gi|RWO,RWX|Retain|Bound|default/c|||<unknown>"});
  }
  {
    auto pvc = Named<api::PersistentVolumeClaim>("c", "default");
    pvc.Status.Phase = "Pending";
    // Capacity is set, yet the claim names no volume, so the volume, capacity and access mode
    // cells are all expected blank.
    pvc.Status.Capacity = {{"storage", Q("1Gi")}};
    // Without an annotation the class comes from the spec, unlike in the volume case above.
    pvc.Spec.StorageClassName = "fast";
    cases.push_back({"claim without volume", runtime::Object::From(pvc),
                     "NAME|STATUS|VOLUME|CAPACITY|ACCESSMODES|STORAGECLASS|AGE", "c|Pending||||fast|<unknown>"});
  }
  {
    auto e = Named<api::Event>("e1", "default");
    // NAME, KIND and SUBOBJECT describe the object the event is about, so the event's own name
    // "e1" appears nowhere in the row.
    e.InvolvedObject = {.Kind = "Pod", .Name = "web", .FieldPath = "spec.containers{a}"};
    // Neither timestamp is set, so LASTSEEN and FIRSTSEEN both read "<unknown>" beside this count.
    e.Count = 3;
    e.Type = "Normal";
    e.Reason = "Pulled";
    e.Source = {.Component = "corvlet", .Host = "n1"};
    e.Message = "done";
    cases.push_back({"event", runtime::Object::From(e),
                     "LASTSEEN|FIRSTSEEN|COUNT|NAME|KIND|SUBOBJECT|TYPE|REASON|SOURCE|MESSAGE",
                     "<unknown>|<unknown>|3|web|Pod|spec.containers{a}|Normal|Pulled|corvlet, n1|done"});
    // The component is written even when empty.
    e.Source = {.Component = "", .Host = "n1"};
    cases.push_back({"event without a component", runtime::Object::From(e),
                     "LASTSEEN|FIRSTSEEN|COUNT|NAME|KIND|SUBOBJECT|TYPE|REASON|SOURCE|MESSAGE",
                     "<unknown>|<unknown>|3|web|Pod|spec.containers{a}|Normal|Pulled|, n1|done"});
  }
  {
    auto t = Named<api::PodTemplate>("tpl", "default");
    // The containers and the labels in the row come from this inner template; the object's own
    // metadata gives only the name. The kind has no AGE column.
    t.Template = Template();
    cases.push_back({"pod template", runtime::Object::From(t), "TEMPLATE|CONTAINER(S)|IMAGE(S)|PODLABELS",
                     "tpl|a,b|x,y|app=web"});
  }
  {
    auto rc = Named<api::ReplicationController>("rc", "default");
    // Desired comes from the spec, current and ready from the status. The values 3, 2 and 1 differ
    // so that two swapped columns would fail the test.
    rc.Spec.Replicas = 3;
    rc.Spec.Template = Template();
    rc.Status.Replicas = 2;
    rc.Status.ReadyReplicas = 1;
    cases.push_back({"replication controller", runtime::Object::From(rc),
                     "NAME|DESIRED|CURRENT|READY|AGE|CONTAINER(S)|IMAGE(S)|SELECTOR", "rc|3|2|1|<unknown>|a,b|x,y|<none>"});
  }
  {
    auto rs = Named<extensions::ReplicaSet>("rs", "default");
    // The status is left alone, so current and ready show "0" and not a placeholder.
    rs.Spec.Replicas = 2;
    rs.Spec.Selector = Selector();
    rs.Spec.Template = Template();
    cases.push_back({"replica set", runtime::Object::From(rs),
                     "NAME|DESIRED|CURRENT|READY|AGE|CONTAINER(S)|IMAGE(S)|SELECTOR", "rs|2|0|0|<unknown>|a,b|x,y|app=web"});
  }
  {
    auto ds = Named<extensions::DaemonSet>("ds", "default");
    ds.Spec.Selector = Selector();
    ds.Spec.Template = Template();
    // Fills the NODE-SELECTOR cell, which is separate from the label selector at the end of the
    // row.
    ds.Spec.Template.Spec.NodeSelector = {{"disk", "ssd"}};
    // Only the first and last of the five counters are set, to 5 and 4, so the three zeros between
    // them show that each counter lands in its own column.
    ds.Status.DesiredNumberScheduled = 5;
    ds.Status.NumberAvailable = 4;
    cases.push_back({"daemon set", runtime::Object::From(ds),
                     "NAME|DESIRED|CURRENT|READY|UP-TO-DATE|AVAILABLE|NODE-SELECTOR|AGE|CONTAINER(S)|IMAGE(S)|SELECTOR",
                     "ds|5|0|0|0|4|disk=ssd|<unknown>|a,b|x,y|app=web"});
  }
  {
    auto job = Named<batch::Job>("j", "default");
    job.Status.Succeeded = 2;
    job.Spec.Template = Template();
    cases.push_back({"job without completions", runtime::Object::From(job),
                     "NAME|DESIRED|SUCCESSFUL|AGE|CONTAINER(S)|IMAGE(S)|SELECTOR", "j|<none>|2|<unknown>|a,b|x,y|"});
  }
  {
    auto cj = Named<batch::CronJob>("cj", "default");
    cj.Spec.Schedule = "*/1 * * * *";
    // ACTIVE is the number of running jobs, 2, not their names. Suspend is left unset and shows as
    // "<unset>", distinct from false.
    cj.Status.Active = {{.Name = "a"}, {.Name = "b"}};
    // A fixed second, so the expected date is constant. It is printed with the numeric zone
    // "+0000", and as a full date, not as an age.
    cj.Status.LastScheduleTime = metav1::Time::Unix(1136214245, 0);
    cases.push_back({"cron job", runtime::Object::From(cj), "NAME|SCHEDULE|SUSPEND|ACTIVE|LAST-SCHEDULE",
                     "cj|*/1 * * * *|<unset>|2|Mon, 02 Jan 2006 15:04:05 +0000"});
  }
  {
    auto ss = Named<apps::StatefulSet>("db", "default");
    ss.Spec.Replicas = 3;
    ss.Status.Replicas = 1;
    ss.Spec.Template = Template();
    cases.push_back({"stateful set", runtime::Object::From(ss),
                     "NAME|DESIRED|CURRENT|AGE|CONTAINER(S)|IMAGE(S)|SELECTOR", "db|3|1|<unknown>|a,b|x,y|<none>"});
  }
  {
    auto d = Named<extensions::Deployment>("web", "default");
    d.Spec.Replicas = 3;
    d.Spec.Selector = Selector();
    // The template is left empty, so the container and image cells are blank and the row has two
    // empty places before the selector.
    d.Status = {.Replicas = 3, .UpdatedReplicas = 2, .AvailableReplicas = 1};
    cases.push_back({"deployment", runtime::Object::From(d),
                     "NAME|DESIRED|CURRENT|UP-TO-DATE|AVAILABLE|AGE|CONTAINER(S)|IMAGE(S)|SELECTOR",
                     "web|3|3|2|1|<unknown>|||app=web"});
  }
  {
    auto h = Named<autoscaling::HorizontalPodAutoscaler>("h", "default");
    h.Spec.ScaleTargetRef = {.Kind = "Deployment", .Name = "web"};
    h.Spec.MaxReplicas = 5;
    autoscaling::MetricSpec m;
    m.Type = "Resource";
    // A target of 80 and no status at all: the current half of the cell is "<unknown>" and the
    // target half "80%". The unset minimum shows as "<unset>".
    m.Resource = autoscaling::ResourceMetricSource{.Name = "cpu", .TargetAverageUtilization = 80};
    h.Spec.Metrics = {m};
    cases.push_back({"autoscaler", runtime::Object::From(h), "NAME|REFERENCE|TARGETS|MINPODS|MAXPODS|REPLICAS|AGE",
                     "h|Deployment/web|<unknown> / 80%|<unset>|5|0|<unknown>"});
  }
  {
    auto r = Named<apps::ControllerRevision>("rev", "default");
    r.Revision = 7;
    // The owner marked as controller fills the CONTROLLER cell as kind and name, "StatefulSet/db".
    r.ObjectMeta.OwnerReferences = {{.Kind = "StatefulSet", .Name = "db", .Controller = true}};
    cases.push_back({"controller revision", runtime::Object::From(r), "NAME|CONTROLLER|REVISION|AGE",
                     "rev|StatefulSet/db|7|<unknown>"});
  }
  {
    auto b = Named<policy::PodDisruptionBudget>("pdb", "default");
    // A percentage is kept as text, "50%". The maximum is not set, which shows as "N/A".
    b.Spec.MinAvailable = IntOrString::FromString("50%");
    b.Status.PodDisruptionsAllowed = 1;
    cases.push_back({"disruption budget", runtime::Object::From(b),
                     "NAME|MIN-AVAILABLE|MAX-UNAVAILABLE|ALLOWED-DISRUPTIONS|AGE", "pdb|50%|N/A|1|<unknown>"});
  }
  cases.push_back({"role", runtime::Object::From(Named<rbac::Role>("r", "default")), "NAME|AGE", "r|<unknown>"});
  {
    auto b = Named<rbac::RoleBinding>("rb", "default");
    // The subjects are sorted into three cells by kind. Users are joined with ", ", the service
    // account takes its namespace as prefix, the empty group cell stays blank, and the subject of
    // kind "Other" appears in none of them.
    b.RoleRef = {.Kind = "Role", .Name = "r"};
    b.Subjects = {{.Kind = "User", .Name = "u1"}, {.Kind = "User", .Name = "u2"},
                  {.Kind = "ServiceAccount", .Name = "sa", .Namespace = "ns"}, {.Kind = "Other", .Name = "o"}};
    cases.push_back({"role binding", runtime::Object::From(b), "NAME|AGE|ROLE|USERS|GROUPS|SERVICEACCOUNTS",
                     "rb|<unknown>|Role/r|u1, u2||ns/sa"});
    rbac::ClusterRoleBinding cb;
    cb.ObjectMeta.Name = "crb";
    // Takes the same role reference as the binding above, but the cluster-wide row shows just "r",
    // without the kind.
    cb.RoleRef = b.RoleRef;
    cb.Subjects = {{.Kind = "Group", .Name = "g"}};
    cases.push_back({"cluster role binding", runtime::Object::From(cb), "NAME|AGE|ROLE|USERS|GROUPS|SERVICEACCOUNTS",
                     "crb|<unknown>|r||g|"});
  }
  {
    auto csr = Named<certificates::CertificateSigningRequest>("csr");
    csr.Spec.Username = "alice";
    // Both decisions are present, and the denial wins over the approval that stands first.
    csr.Status.Conditions = {{.Type = "Approved"}, {.Type = "Denied"}};
    // A nonempty certificate is what adds ",Issued" to the condition.
    csr.Status.Certificate = machinery::reflect::Bytes("PEM");
    cases.push_back({"signing request", runtime::Object::From(csr), "NAME|AGE|REQUESTOR|CONDITION",
                     "csr|<unknown>|alice|Denied,Issued"});
  }
  {
    auto in = Named<extensions::Ingress>("in", "default");
    // Four rules, but the second has no host, so the third host is taken from the last rule. No
    // rule follows it, and the cell has no "more" suffix.
    in.Spec.Rules = {{.Host = "a"}, {}, {.Host = "b"}, {.Host = "c"}};
    // One empty TLS entry is enough to turn the ports into "80, 443".
    in.Spec.TLS = {{}};
    // The IP wins over the host name of the same entry, the empty entry is skipped without a
    // second comma, and the last one falls back on its host name.
    in.Status.LoadBalancer.Ingress = {{.IP = "10.0.0.1", .Hostname = "h"}, {}, {.Hostname = "lb"}};
    cases.push_back({"ingress", runtime::Object::From(in), "NAME|HOSTS|ADDRESS|PORTS|AGE",
                     "in|a,b,c|10.0.0.1,lb|80, 443|<unknown>"});
  }
  {
    auto np = Named<::unicorv::pkg::apis::networking::NetworkPolicy>("np", "default");
    np.Spec.PodSelector = Selector();
    cases.push_back({"network policy", runtime::Object::From(np), "NAME|POD-SELECTOR|AGE", "np|app=web|<unknown>"});
    cases.push_back({"extensions network policy",
                     runtime::Object::From(Named<extensions::NetworkPolicy>("all", "default")), "NAME|POD-SELECTOR|AGE",
                     "all|<none>|<unknown>"});
  }
  {
    auto sc = Named<::unicorv::pkg::apis::storage::StorageClass>("fast");
    sc.Provisioner = "corvane.internal/host-path";
    // Only the beta key is set, which shows that it marks the default class without the other one.
    sc.ObjectMeta.Annotations = {{"storageclass.beta.corvane.internal/is-default-class", "true"}};
    cases.push_back({"storage class", runtime::Object::From(sc), "NAME|TYPE", "fast (default)|corvane.internal/host-path"});
    // Only the exact value "true" marks the default class.
    sc.ObjectMeta.Annotations = {{"storageclass.corvane.internal/is-default-class", "True"}};
    cases.push_back({"storage class marked True", runtime::Object::From(sc), "NAME|TYPE", "fast|corvane.internal/host-path"});
  }
  cases.push_back({"pod preset", runtime::Object::From(Named<::unicorv::pkg::apis::settings::PodPreset>("pp", "default")),
                   "NAME|AGE", "pp|<unknown>"});
  {
    auto psp = Named<extensions::PodSecurityPolicy>("restricted");
    // Lists are set in brackets, joined by blanks and kept in the given order; the volumes, left
    // empty, show as "[]".
    psp.Spec.AllowedCapabilities = {"NET_ADMIN", "CHOWN"};
    // Two of the four rules are filled, so the unset ones show as blank cells in the middle of the
    // row.
    psp.Spec.SELinux.Rule = "RunAsAny";
    psp.Spec.RunAsUser.Rule = "MustRunAsNonRoot";
    psp.Spec.ReadOnlyRootFilesystem = true;
    cases.push_back({"pod security policy", runtime::Object::From(psp),
                     "NAME|PRIV|CAPS|SELINUX|RUNASUSER|FSGROUP|SUPGROUP|READONLYROOTFS|VOLUMES",
                     "restricted|false|[NET_ADMIN CHOWN]|RunAsAny|MustRunAsNonRoot|||true|[]"});
  }
  {
    auto t = Named<extensions::ThirdPartyResource>("cron-tab.example.com");
    t.Description = "d";
    t.Versions = {{.Name = "v1"}, {.Name = "v2"}};
    cases.push_back({"third party resource", runtime::Object::From(t), "NAME|DESCRIPTION|VERSION(S)",
                     "cron-tab.example.com|d|v1,v2"});
    auto d = Named<extensions::ThirdPartyResourceData>("x", "default");
    // 120 bytes are more than either limit. The table is printed wide, so 100 of them are kept
    // before the dots.
    d.Data = machinery::reflect::Bytes(std::string(120, 'a'));
    cases.push_back({"third party data (wide: 100 bytes)", runtime::Object::From(d), "NAME|LABELS|DATA",
                     "x|<none>|" + std::string(100, 'a') + "..."});
  }
  {
    metav1::Status st;
    // This record has no name or age cell; its three text fields are the whole row.
    st.Status_ = "Failure";
    st.Reason = "NotFound";
    st.Message = "gone";
    cases.push_back({"status", runtime::Object::From(st), "STATUS|REASON|MESSAGE", "Failure|NotFound|gone"});
  }
  return cases;
}

// Sends every case through a printer with all handlers registered, so it covers registration,
// header and cells together. A kind whose handler is not registered under the right type fails
// here too.
TEST(LegacyRowsTest, EveryKindsHeaderAndOneRow) {
  HumanReadablePrinter p;
  p.With({AddHandlers});
  for (const Case& c : Cases()) {
    auto [table, err] = p.PrintTable(c.object, {.Wide = true});
    // The loop cannot go on without a table, so an error ends the test and names the case.
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    std::vector<std::string> names, cells;
    for (const auto& col : table.ColumnDefinitions) names.push_back(col.Name);
    // Guards the access to the first row below.
    ASSERT_EQ(table.Rows.size(), 1u) << c.name;
    // Even counts are read as strings, since legacy handlers write text; only the pod rows hold a
    // real number.
    for (const auto& cell : table.Rows[0].Cells) cells.push_back(cell.value.as_string());
    EXPECT_EQ(base::strings::Join(std::vector<std::string_view>(names.begin(), names.end()), "|"), c.header) << c.name;
    EXPECT_EQ(base::strings::Join(std::vector<std::string_view>(cells.begin(), cells.end()), "|"), c.row) << c.name;
  }
}

// Covers what the table of kinds does not: lists with two items and with none, the refusal text,
// and a line written directly through Write.
TEST(LegacyRowsTest, ListsGiveARowPerItemAndClusterKindsRefuseANamespace) {
  HumanReadablePrinter p;
  p.With({AddHandlers});
  api::ConfigMapList list;
  list.Items = {Named<api::ConfigMap>("a", "x"), Named<api::ConfigMap>("b", "x")};
  auto [table, err] = p.PrintTable(runtime::Object::From(list), {.Wide = true});
  ASSERT_FALSE(err);
  ASSERT_EQ(table.Rows.size(), 2u);
  EXPECT_EQ(table.Rows[1].Cells[0].value.as_string(), "b");
  // An empty list is not an error; it gives a table without rows.
  auto [empty, err2] = p.PrintTable(runtime::Object::From(api::ConfigMapList{}), {.Wide = true});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(empty.Rows.empty());

  std::string out;
  EXPECT_EQ(NotNamespaced({.WithNamespace = true}, "node").Text(), "node is not namespaced");
  // The line pattern: namespace cell, kind prefix, label cells.
  Write(out, Named<api::ConfigMap>("cfg", "ns").ObjectMeta, {.WithNamespace = true, .WithKind = true, .Kind = "cm"},
        {.cells = {NameCell(Named<api::ConfigMap>("cfg").ObjectMeta, {.WithKind = true, .Kind = "cm"}), "1"}});
  // No label options are set, so the labels add no cell and the line still ends with its newline.
  EXPECT_EQ(out, "ns\tcm/cfg\t1\n");
}

// Asked for a namespace cell, the cluster-scoped access kinds refuse and
// write nothing, an item or a whole list; a signing request is printed
// without the cell and no refusal.
TEST(LegacyRowsTest, AccessKindsWithANamespaceCell) {
  HumanReadablePrinter p;
  p.With({AddHandlers});
  // These options stay on the printer for all cases. Without headers, the output of a refused kind
  // can be compared with an empty string.
  p.Options() = {.NoHeaders = true, .WithNamespace = true};
  rbac::ClusterRoleBindingList bindings;
  // Two items, so the list case shows that the first refusal ends the run and no later item is
  // written.
  bindings.Items = {Named<rbac::ClusterRoleBinding>("a"), Named<rbac::ClusterRoleBinding>("b")};
  auto csr = Named<certificates::CertificateSigningRequest>("csr");
  csr.Spec.Username = "alice";
  // A local type that hides the Case of the kinds table; an empty error text means the object has
  // to print.
  struct Case {
    const char* name;
    runtime::Object object;
    std::string error;  // empty: printed
    std::string out;
  } cases[] = {
      {"cluster role", runtime::Object::From(Named<rbac::ClusterRole>("admin")), "clusterRole is not namespaced", ""},
      {"cluster role list", runtime::Object::From(rbac::ClusterRoleList{.Items = {Named<rbac::ClusterRole>("admin")}}),
       "clusterRole is not namespaced", ""},
      {"cluster role binding list", runtime::Object::From(bindings), "clusterRoleBinding is not namespaced", ""},
      {"role", runtime::Object::From(Named<rbac::Role>("r", "ns")), "", "ns        r         <unknown>\n"},
      {"signing request", runtime::Object::From(csr), "", "csr       <unknown>   alice     Pending\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    // PrintObj aligns the tab-separated cells with blanks: "ns" is padded to ten characters, while
    // "<unknown>" followed by another cell gets three blanks.
    Error err = p.PrintObj(c.object, out);
    // A missing error is turned into an empty string, so one comparison covers both the refused
    // and the printed kinds.
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// Pairs run port by port, each over every address; a set of port names
// keeps only those ports, and a subset that gives no pair an empty cell.
TEST(LegacyRowsTest, EndpointPairsAndPortNames) {
  api::Endpoints ep;
  api::EndpointSubset ss;
  // Two addresses and two ports make four pairs. Three are shown, two for port 80 and the first
  // for 443, which leaves "+ 1 more...".
  ss.Addresses = {{.IP = "10.0.0.1"}, {.IP = "10.0.0.2"}};
  ss.Ports = {{.Name = "http", .Port = 80}, {.Name = "https", .Port = 443}};
  ep.Subsets = {ss};
  const std::set<std::string> https = {"https"}, none = {"metrics"};
  struct Case {
    const std::set<std::string>* ports;
    std::string want;
  } cases[] = {
      {nullptr, "10.0.0.1:80,10.0.0.2:80,10.0.0.1:443 + 1 more..."},
      {&https, "10.0.0.1:443,10.0.0.2:443"},
      {&none, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatEndpoints(ep, c.ports), c.want);
  EXPECT_EQ(FormatEndpoints(api::Endpoints{}), "<none>");
}

// The name-and-age line: a namespaced kind starts with its namespace cell,
// a pod preset never does; and the event source cell.
TEST(LegacyRowsTest, NameAndAgeLinesAndEventSources) {
  // Both calls append to this one string, so the comparison also shows that each line ends before
  // the next begins.
  std::string out;
  const PrintOptions o{.WithNamespace = true, .ShowLabels = true};
  EXPECT_FALSE(PrintObjectMeta(Named<api::LimitRange>("l", "ns").ObjectMeta, out, o, true));
  // The preset has a namespace of its own; the false argument alone keeps it out of the line.
  EXPECT_FALSE(PrintObjectMeta(Named<::unicorv::pkg::apis::settings::PodPreset>("pp", "ns").ObjectMeta, out, o, false));
  EXPECT_EQ(out, "ns\tl\t<unknown>\t<none>\npp\t<unknown>\t<none>\n");
  for (const auto& [source, want] : std::vector<std::pair<api::EventSource, std::string>>{
           {{.Component = "scheduler"}, "scheduler"},
           {{.Component = "scheduler", .Host = "node-1"}, "scheduler, node-1"},
           {{.Host = "node-1"}, ", node-1"},
           {{}, ""}}) {
    // A host without a component keeps the separator in front, ", node-1", and an empty source
    // gives an empty cell.
    EXPECT_EQ(FormatEventSource(source), want) << want;
  }
}

// Third-party resource lines carry no label cells, so their header names no
// labels column either, even when all labels are asked for.
TEST(LegacyRowsTest, ThirdPartyResourceTextHasNoLabelsColumn) {
  HumanReadablePrinter p;
  p.With({AddHandlers});
  p.Options().ShowLabels = true;
  auto t = Named<extensions::ThirdPartyResource>("cron-tab.example.com");
  // A real label, so a label cell or column that slipped in would change the text compared below.
  t.ObjectMeta.Labels = {{"a", "1"}};
  t.Description = "d";
  std::string out;
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(t), out));
  extensions::ThirdPartyResourceList list;
  list.Items = {t};
  // The list is appended to the same output. The header is expected a second time, and the item's
  // line is the same as for the single object. No versions are set, so each line ends in the
  // padding after "d".
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(list), out));
  EXPECT_EQ(out,
            "NAME                   DESCRIPTION   VERSION(S)\n"
            "cron-tab.example.com   d             \n"
            "NAME                   DESCRIPTION   VERSION(S)\n"
            "cron-tab.example.com   d             \n");
}

// Event lines come earliest last-seen first; each row keeps the event it
// shows, also after a cell that holds a newline.
TEST(LegacyRowsTest, SortedEventRowsKeepTheEventTheyShow) {
  HumanReadablePrinter p;
  p.With({AddHandlers});
  // Builds an event whose own name differs from the object it is about, which lets the checks tell
  // the order of events apart from the text in the cells. The time is in seconds.
  auto event = [](std::string name, std::string about, int64_t last_seen) {
    auto e = Named<api::Event>(std::move(name), "default");
    e.InvolvedObject.Name = std::move(about);
    e.LastTimestamp = metav1::Time::Unix(last_seen, 0);
    return e;
  };
  api::EventList list;
  // The later event stands first, so the rows come out in order only if they are sorted.
  list.Items = {event("later", "pod-b", 2000), event("earlier", "pod-a", 1000)};
  // Sits on the event that sorts first. Were rows matched to events by counting lines of text, the
  // second line would shift the match for the row after it.
  list.Items[1].Message = "probe failed:\nsecond line";  // a newline inside a cell
  auto [table, err] = p.PrintTable(runtime::Object::From(list), {.Wide = true});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(table.Rows.size(), 2u);
  // Cell 3 is NAME in the event header, after the two times and the count.
  EXPECT_EQ(table.Rows[0].Cells[3].value.as_string(), "pod-a");
  for (const auto& row : table.Rows) {
    // The row must carry the event itself, and As gives null if it holds another type. Comparing
    // its object name with the cell ties the printed text to the right event.
    const auto* shown = row.Object.Object.As<api::Event>();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(row.Cells[3].value.as_string(), shown->InvolvedObject.Name);
  }
  // Sorting must work on something other than the caller's list, which still begins with "later".
  EXPECT_EQ(list.Items[0].ObjectMeta.Name, "later") << "the caller's list is left as it is";
}

// A cron job's name never takes the kind, and a controller whose selector
// cannot be read stops its line after the namespace cell.
TEST(LegacyRowsTest, CronJobNamesStayBareAndBadSelectorsStopTheLine) {
  HumanReadablePrinter p;
  p.With({AddHandlers});
  // The kind prefix is requested for both objects, so the bare cron job name and the "k/web"
  // further down are checked under the same options.
  p.Options() = {.NoHeaders = true, .WithNamespace = true, .WithKind = true, .Kind = "k"};
  auto cj = Named<batch::CronJob>("cj", "ns");
  cj.Spec.Schedule = "@daily";
  std::string out;
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(cj), out));
  EXPECT_EQ(out, "ns        cj        @daily    <unset>   0         <none>\n");

  auto d = Named<extensions::Deployment>("web", "ns");
  // "Near" is not a selector operator, so converting the selector fails and the handler returns an
  // error.
  d.Spec.Selector = metav1::LabelSelector{.MatchExpressions = {{.Key = "app", .Operator = "Near", .Values = {"x"}}}};
  out.clear();
  EXPECT_TRUE(p.PrintObj(runtime::Object::From(d), out));
  // The name comes after the failure point, so it must not be in the output even though an error
  // may leave part of a line behind.
  EXPECT_EQ(out.find("web"), std::string::npos) << out;
  // The same object prints whole once its selector reads.
  d.Spec.Selector = Selector();
  // PrintObj appends, so the leftovers of the failed call have to go before the next one.
  out.clear();
  ASSERT_FALSE(p.PrintObj(runtime::Object::From(d), out));
  EXPECT_NE(out.find("k/web"), std::string::npos) << out;
}

TEST(LegacyRowsTest, AutoscalerTargets) {
  // Makes a cpu metric with a utilization target, a value target or neither; with neither, the
  // target reads "<auto>".
  auto resource = [](std::optional<int32_t> util, std::optional<Quantity> value) {
    autoscaling::MetricSpec m;
    m.Type = "Resource";
    m.Resource = autoscaling::ResourceMetricSource{.Name = "cpu", .TargetAverageUtilization = util, .TargetAverageValue = value};
    return m;
  };
  autoscaling::MetricSpec pods;
  pods.Type = "Pods";
  pods.Pods = autoscaling::PodsMetricSource{.TargetAverageValue = Q("100m")};
  autoscaling::MetricStatus pods_now;
  pods_now.Pods = autoscaling::PodsMetricStatus{.CurrentAverageValue = Q("50m")};
  // Carries a utilization only, so it pairs with a metric whose target is a percentage: "40% /
  // 80%".
  autoscaling::MetricStatus util_now;
  util_now.Resource = autoscaling::ResourceMetricStatus{.CurrentAverageUtilization = 40};
  // A type the formatter does not know; it still takes one of the places in the cell, as "<unknown
  // type>".
  autoscaling::MetricSpec odd;
  odd.Type = "External";
  struct Case {
    std::vector<autoscaling::MetricSpec> specs;
    std::vector<autoscaling::MetricStatus> statuses;
    std::string want;
  };
  // Statuses stand in the order of the specs, and a spec beyond the last status has "<unknown>" as
  // its current value. At most two metrics are shown: with three specs the cell ends in "+ 1
  // more...".
  const std::vector<Case> cases = {
      {{}, {}, "<none>"},
      {{resource(std::nullopt, std::nullopt)}, {}, "<unknown> / <auto>"},
      {{resource(80, std::nullopt)}, {util_now}, "40% / 80%"},
      {{pods, resource(80, std::nullopt)}, {pods_now}, "50m / 100m, <unknown> / 80%"},
      {{pods, odd, resource(std::nullopt, Q("1"))}, {pods_now}, "50m / 100m, <unknown type> + 1 more..."},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHPAMetrics(c.specs, c.statuses), c.want);
}

TEST(LegacyRowsTest, SigningRequestConditions) {
  certificates::CertificateSigningRequest csr;
  // Neither approval nor denial leaves the request pending.
  EXPECT_EQ(*CSRCondition(csr), "Pending");
  csr.Status.Conditions = {{.Type = "Approved"}};
  EXPECT_EQ(*CSRCondition(csr), "Approved");
  // The approval before it does not help: one condition of an unknown type makes the whole call
  // fail.
  csr.Status.Conditions.push_back({.Type = "Weird", .Reason = "r"});
  auto bad = CSRCondition(csr);
  ASSERT_FALSE(bad.ok());
  // Compares only the start of the message, up to the empty third field, and leaves the rest open.
  EXPECT_TRUE(bad.status().message().starts_with("unknown csr condition {\"Weird\" \"r\" \"\" ")) << bad.status().message();
}

}  // namespace
}  // namespace unicorv::pkg::printers::internalversion

namespace unicorv::pkg::printers::internalversion {
namespace {

// Pins the byte limit from both sides: 17 bytes are cut to 13 and dots in narrow output and kept
// in wide, and 16 bytes stay whole.
TEST(LegacyRowsTest, BalancerAddressesAreCutOnlyInNarrowOutput) {
  struct Case {
    std::vector<::unicorv::pkg::api::LoadBalancerIngress> ingress;
    bool wide;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{.IP = "10.0.0.1"}, {.IP = "10.0.0.2"}}, false, "10.0.0.1,10.0..."},
      {{{.IP = "10.0.0.1"}, {.IP = "10.0.0.2"}}, true, "10.0.0.1,10.0.0.2"},
      {{{.IP = "10.0.0.1"}, {.IP = "10.0.0"}}, false, "10.0.0.1,10.0.0"},  // 16 bytes stay
      {{{.Hostname = "lb"}, {}}, false, "lb"},
  };
  for (const auto& c : cases) {
    ::unicorv::pkg::api::LoadBalancerStatus s;
    s.Ingress = c.ingress;
    EXPECT_EQ(LoadBalancerStatusText(s, c.wide), c.want);
  }
}

// The external-address cell by service type; a balancer's addresses are
// cut before the external IPs are added after them.
TEST(LegacyRowsTest, ServiceExternalAddressByType) {
  struct Case {
    std::string type;
    std::vector<std::string> external_ips;
    std::vector<::unicorv::pkg::api::LoadBalancerIngress> ingress;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ClusterIP", {}, {}, "<none>"},
      {"ClusterIP", {"1.2.3.4", "5.6.7.8"}, {}, "1.2.3.4,5.6.7.8"},
      {"NodePort", {}, {}, "<nodes>"},
      {"NodePort", {"1.2.3.4"}, {}, "1.2.3.4"},
      {"LoadBalancer", {}, {}, "<pending>"},
      {"LoadBalancer", {}, {{.Hostname = "lb"}}, "lb"},
      {"LoadBalancer", {"1.2.3.4"}, {}, "1.2.3.4"},
      {"LoadBalancer", {"1.2.3.4"}, {{.IP = "10.0.0.1"}}, "10.0.0.1,1.2.3.4"},
      {"LoadBalancer", {"1.2.3.4"}, {{.IP = "10.0.0.1"}, {.IP = "10.0.0.2"}}, "10.0.0.1,10.0...,1.2.3.4"},
      {"ExternalName", {"1.2.3.4"}, {}, "db.example.com"},
      {"", {"1.2.3.4"}, {}, "<unknown>"},
      {"Other", {}, {}, "<unknown>"},
  };
  // Narrow text output: the server's tables are always wide.
  HumanReadablePrinter p;
  p.With({AddHandlers});
  p.Options() = {.NoHeaders = true};
  // Keeps the tabs in the output, so it can be split into cells below instead of being aligned
  // with blanks.
  p.AddTabWriter(false);
  for (const auto& c : cases) {
    auto svc = Named<api::Service>("web", "default");
    svc.Spec.Type = c.type;
    svc.Spec.ExternalIPs = c.external_ips;
    // Set for every type, to show that only "ExternalName" uses it and that this type ignores the
    // external IPs.
    svc.Spec.ExternalName = "db.example.com";
    svc.Status.LoadBalancer.Ingress = c.ingress;
    std::string out;
    ASSERT_FALSE(p.PrintObj(runtime::Object::From(svc), out)) << c.type;
    // The third cell is EXTERNAL-IP, after the name and the cluster IP; the size check comes first
    // so that a short line fails the test and is not read past its end.
    auto cells = base::strings::Split(out, '\t');
    ASSERT_GE(cells.size(), 3u) << out;
    EXPECT_EQ(cells[2], c.want) << c.type << " " << c.want;
  }
}

// The node's status pieces: the last Ready condition decides, a node
// without one is "Unknown"; a component without a "Healthy" condition
// shows "Unknown" and two empty cells.
TEST(LegacyRowsTest, NodeAndComponentStatusCells) {
  // An empty role means that the node gets no role label, not a label with an empty value.
  struct NodeCase {
    std::vector<::unicorv::pkg::api::NodeCondition> conditions;
    bool unschedulable;
    std::string role;
    std::string want;
  };
  // Readiness needs the status "True": both "False" and "Unknown" give "NotReady". The text
  // "Unknown" appears only when no Ready condition exists, and "SchedulingDisabled" is still added
  // to it.
  const std::vector<NodeCase> nodes = {
      {{{.Type = "Ready", .Status = "False"}}, false, "", "NotReady"},
      {{{.Type = "Ready", .Status = "Unknown"}}, false, "", "NotReady"},
      {{{.Type = "MemoryPressure", .Status = "True"}}, false, "", "Unknown"},
      {{}, true, "", "Unknown,SchedulingDisabled"},
      {{{.Type = "Ready", .Status = "True"}, {.Type = "Ready", .Status = "False"}}, false, "", "NotReady"},
      {{{.Type = "Ready", .Status = "True"}}, false, "master", "Ready,master"},
  };
  HumanReadablePrinter p;
  p.With({AddHandlers});
  for (const auto& c : nodes) {
    auto node = Named<api::Node>("n1");
    node.Status.Conditions = c.conditions;
    node.Spec.Unschedulable = c.unschedulable;
    if (!c.role.empty()) node.ObjectMeta.Labels = {{"corvadm.alpha.corvane.internal/role", c.role}};
    // Default options are enough here, since the status is the second cell in narrow output too.
    auto [table, err] = p.PrintTable(runtime::Object::From(node), {});
    ASSERT_FALSE(err) << c.want << ": " << err.Text();
    ASSERT_EQ(table.Rows.size(), 1u);
    EXPECT_EQ(table.Rows[0].Cells[1].value.as_string(), c.want);
  }

  auto [table, err] = p.PrintTable(runtime::Object::From(Named<api::ComponentStatus>("scheduler")), {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(table.Rows.size(), 1u);
  std::vector<std::string> cells;
  for (const auto& cell : table.Rows[0].Cells) cells.push_back(cell.value.as_string());
  // Four cells are expected although no condition exists; the empty message and error keep the row
  // as long as its header.
  EXPECT_EQ(cells, (std::vector<std::string>{"scheduler", "Unknown", "", ""}));
}

// At most three hosts are shown; "more" counts every rule after the third
// host was taken, hostless rules too, and only once a rule is reached with
// three hosts in hand.
TEST(LegacyRowsTest, IngressHostsAndPorts) {
  // The wanted text joins two cells that are not neighbours; the address between them is left out.
  struct Case {
    std::vector<std::string> hosts;  // one rule each, "" for none
    bool tls;
    std::string want;  // HOSTS|PORTS
  };
  // The third and fourth cases hold the same hosts but differ in where the hostless rule stands.
  // After "b" comes "c" as the last rule and nothing is added; after "c" the empty rule is itself
  // counted as "+ 1 more...".
  const std::vector<Case> cases = {
      {{}, false, "*|80"},
      {{"", ""}, true, "*|80, 443"},
      {{"a", "", "b", "c"}, false, "a,b,c|80"},
      {{"a", "b", "c", ""}, false, "a,b,c + 1 more...|80"},
      {{"a", "b", "c", "d", "e"}, false, "a,b,c + 2 more...|80"},
  };
  HumanReadablePrinter p;
  p.With({AddHandlers});
  for (const auto& c : cases) {
    auto in = Named<extensions::Ingress>("in", "default");
    // An empty string still adds a rule, one without a host, so the number of rules equals the
    // number of entries.
    for (const auto& h : c.hosts) in.Spec.Rules.push_back({.Host = h});
    if (c.tls) in.Spec.TLS = {{}};
    auto [table, err] = p.PrintTable(runtime::Object::From(in), {});
    ASSERT_FALSE(err) << c.want << ": " << err.Text();
    ASSERT_EQ(table.Rows.size(), 1u);
    const auto& cells = table.Rows[0].Cells;
    // Cell 1 is HOSTS and cell 3 is PORTS in the ingress header.
    EXPECT_EQ(cells[1].value.as_string() + "|" + cells[3].value.as_string(), c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::printers::internalversion
