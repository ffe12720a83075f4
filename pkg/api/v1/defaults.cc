/*
 * Fills the unset fields of v1 records with their defaults and splits image references into
 * repository, tag and digest. RegisterDefaults hands the scheme one SetObjectDefaults function per
 * kind; those for lists apply the item function to each element. Pods, pod templates and
 * controllers meet in SetDefaults_PodSpecWalk, which fills the spec and then its volumes and
 * containers. A field counts as unset when it is empty, zero or an optional without a value.
 * Values already set are kept, except that quantities are rounded up and the attach and exec
 * options are overwritten. Records are changed in place, and order matters where one default feeds
 * the next, as in limit ranges.
 */
#include "pkg/api/v1/defaults.h"

#include <cctype>

#include "fmt/format.h"

namespace unicorv::pkg::api::v1 {

namespace resource = machinery::api::resource;

namespace {

// --- Image references -------------------------------------------------------

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast matters: a byte above 127 may be a negative char, for which isalnum has undefined
// behaviour.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
bool IsPathComponent(std::string_view s) {
  // One position moves through the string, and run must consume at least one letter or digit at
  // the start and after each separator. So "a.b" and "a--b" pass, while "a..b", "-a" and "a-"
  // fail.
  size_t i = 0;
  auto run = [&] {
    size_t start = i;
    while (i < s.size() && IsLowerAlnum(s[i])) ++i;
    return i > start;
  };
  if (!run()) return false;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      // Takes a second underscore but not a third: in "a___b" the next run starts on "_" and
      // fails.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
    if (!run()) return false;
  }
  return true;
}

// [a-zA-Z0-9] | [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]
bool IsDomainComponent(std::string_view s) {
  // The empty check has to come first, because front and back need at least one character.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

// component ("." component)* (":" [0-9]+)?
bool IsDomain(std::string_view s) {
  // Splits at the first colon, so a second one falls into the port and fails the digit check. The
  // port is checked for syntax only, with no upper bound.
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    s = s.substr(0, colon);
  }
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the string. Two dots in a
    // row give an empty component, which is refused.
    if (!IsDomainComponent(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Splits at slashes; the parts after the first must be path components. The first may also be a
// domain, but only when something follows it: "Foo/bar" passes with "Foo" as the domain, while
// "Foo" alone fails for its capital letter.
bool IsName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    // Runs at least once, so parts[0] exists below even for an empty name, which is then refused.
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool rest_ok = true;
  for (size_t i = 1; i < parts.size(); ++i) rest_ok = rest_ok && IsPathComponent(parts[i]);
  if (!rest_ok) return false;
  if (IsPathComponent(parts[0])) return true;
  return parts.size() > 1 && IsDomain(parts[0]);
}

// [\w][\w.-]{0,127}
bool IsTag(std::string_view t) {
  // 128 is the first character plus up to 127 more.
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) { return IsAlnum(c) || c == '_'; };
  if (!word(t[0])) return false;
  for (char c : t) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// algorithm ":" hex{32,}, then a known algorithm with its exact length.
base::Status CheckDigest(std::string_view d) {
  // Returns only the reason; ParseImageName puts its own prefix in front. Shape is checked before
  // the algorithm, so the message depends on how far the text gets: "md5:" with 32 hex digits is
  // an unsupported algorithm, "sha256:" with 40 has the wrong length, and with 20 it is a format
  // error.
  size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::InvalidArgument("invalid reference format");
  std::string_view alg = d.substr(0, colon);
  std::string_view hex = d.substr(colon + 1);
  // alg[0] exists, since a colon at position 0 was refused above.
  if (!std::isalpha(static_cast<unsigned char>(alg[0]))) return base::InvalidArgument("invalid reference format");
  for (size_t i = 0; i < alg.size(); ++i) {
    char c = alg[i];
    bool sep = c == '-' || c == '_' || c == '+' || c == '.';
    if (!IsAlnum(c) && !sep) return base::InvalidArgument("invalid reference format");
    // A separator must be followed by a letter, which rules out a trailing or doubled one: "a+b"
    // passes, "a+1" and "a+" do not.
    if (sep && (i + 1 >= alg.size() || !std::isalpha(static_cast<unsigned char>(alg[i + 1])))) {
      return base::InvalidArgument("invalid reference format");
    }
  }
  if (hex.size() < 32) return base::InvalidArgument("invalid reference format");
  for (char c : hex) {
    if (!IsHex(c)) return base::InvalidArgument("invalid reference format");
  }
  // A hex digit holds four bits, so 256, 384 and 512 bits take 64, 96 and 128 digits. The names
  // are compared exactly; "SHA256" counts as unknown.
  size_t want = alg == "sha256" ? 64 : alg == "sha384" ? 96 : alg == "sha512" ? 128 : 0;
  if (want == 0) return base::InvalidArgument("unsupported digest algorithm");
  if (hex.size() != want) return base::InvalidArgument("invalid checksum digest length");
  return base::OkStatus();
}

// --- Small per-record rules ---------------------------------------------------

void DefaultMode(std::optional<int32_t>* mode) {
  // Looks at presence, not value, so a mode explicitly set to 0 stays.
  if (!mode->has_value()) *mode = api::kDefaultVolumeFileMode;
}

void DefaultFieldSelector(std::optional<ObjectFieldSelector>* f) {
  // An absent selector stays absent; only one that is there gets a version.
  if (f->has_value() && (*f)->APIVersion.empty()) (*f)->APIVersion = "v1";
}

void DefaultISCSI(ISCSIVolumeSource* s) {
  if (s->ISCSIInterface.empty()) s->ISCSIInterface = "default";
}

// Used for pod volumes and for persistent volumes, so a change here reaches both.
void DefaultRBD(RBDVolumeSource* s) {
  if (s->RBDPool.empty()) s->RBDPool = "rbd";
  if (s->RadosUser.empty()) s->RadosUser = "admin";
  if (s->Keyring.empty()) s->Keyring = "/etc/ceph/keyring";
}

void DefaultAzureDisk(AzureDiskVolumeSource* s) {
  // These members are optionals, so an explicit empty string or false is kept, unlike in the
  // string-based rules around this one. Afterwards all four hold a value.
  if (!s->CachingMode) s->CachingMode = api::kAzureDataDiskCachingReadWrite;
  if (!s->Kind) s->Kind = api::kAzureSharedBlobDisk;
  if (!s->FSType) s->FSType = "ext4";
  if (!s->ReadOnly) s->ReadOnly = false;
}

void DefaultScaleIO(ScaleIOVolumeSource* s) {
  if (s->ProtectionDomain.empty()) s->ProtectionDomain = "default";
  if (s->StoragePool.empty()) s->StoragePool = "default";
  if (s->StorageMode.empty()) s->StorageMode = "ThinProvisioned";
  if (s->FSType.empty()) s->FSType = "xfs";
}

void DefaultHTTPGet(HTTPGetAction* a) {
  if (a->Path.empty()) a->Path = "/";
  if (a->Scheme.empty()) a->Scheme = api::kURISchemeHTTP;
}

// Zero means unset here, so an explicit 0 cannot be told from a missing value and is replaced.
// Negative numbers are left as they are.
void DefaultProbe(Probe* p) {
  if (p->TimeoutSeconds == 0) p->TimeoutSeconds = 1;
  if (p->PeriodSeconds == 0) p->PeriodSeconds = 10;
  if (p->SuccessThreshold == 0) p->SuccessThreshold = 1;
  if (p->FailureThreshold == 0) p->FailureThreshold = 3;
  // Only an HTTP action has defaults; a probe with another action keeps it as given.
  if (p->Handler.HTTPGet) DefaultHTTPGet(&*p->Handler.HTTPGet);
}

void DefaultHandlerHTTPGet(std::optional<Handler>* h) {
  if (h->has_value() && (*h)->HTTPGet) DefaultHTTPGet(&*(*h)->HTTPGet);
}

void VolumeWalk(Volume* v) {
  // A volume without a source becomes an EmptyDir, to which none of the rules below applies.
  SetDefaults_Volume(v);
  VolumeSource& s = v->VolumeSource;
  if (s.Secret) DefaultMode(&s.Secret->DefaultMode);
  if (s.ISCSI) DefaultISCSI(&*s.ISCSI);
  if (s.RBD) DefaultRBD(&*s.RBD);
  if (s.DownwardAPI) {
    // Two levels are filled: the mode for the whole volume and the version of the field reference
    // in each item.
    DefaultMode(&s.DownwardAPI->DefaultMode);
    for (auto& item : s.DownwardAPI->Items) DefaultFieldSelector(&item.FieldRef);
  }
  if (s.ConfigMap) DefaultMode(&s.ConfigMap->DefaultMode);
  if (s.AzureDisk) DefaultAzureDisk(&*s.AzureDisk);
  if (s.Projected) {
    // The mode belongs to the projection as a whole; its sources only need the versions of their
    // field references.
    DefaultMode(&s.Projected->DefaultMode);
    for (auto& src : s.Projected->Sources) {
      if (!src.DownwardAPI) continue;
      for (auto& item : src.DownwardAPI->Items) DefaultFieldSelector(&item.FieldRef);
    }
  }
  if (s.ScaleIO) DefaultScaleIO(&*s.ScaleIO);
}

// Fills one container, whether ordinary or init. Host ports are not handled here, since they
// depend on the spec's HostNetwork flag and are set by SetDefaults_PodSpec.
void ContainerWalk(Container* c) {
  SetDefaults_Container(c);
  for (auto& p : c->Ports) {
    if (p.Protocol.empty()) p.Protocol = api::kProtocolTCP;
  }
  for (auto& e : c->Env) {
    if (e.ValueFrom) DefaultFieldSelector(&e.ValueFrom->FieldRef);
  }
  // Limits and requests are rounded by the same rule, so a request copied from a limit stays equal
  // to it.
  SetDefaults_ResourceList(&c->Resources.Limits);
  SetDefaults_ResourceList(&c->Resources.Requests);
  if (c->LivenessProbe) DefaultProbe(&*c->LivenessProbe);
  if (c->ReadinessProbe) DefaultProbe(&*c->ReadinessProbe);
  if (c->Lifecycle) {
    DefaultHandlerHTTPGet(&c->Lifecycle->PostStart);
    DefaultHandlerHTTPGet(&c->Lifecycle->PreStop);
  }
}

// Hands each element over by pointer, so fn changes it in place; an empty list does nothing.
template <typename L, typename F>
void EachItem(L* list, F fn) {
  for (auto& item : list->Items) fn(&item);
}

}  // namespace

// Cuts the reference from the right: first the digest after "@", then the tag, and what remains
// must be a valid name. "localhost:5000/app:v1" gives the repository "localhost:5000/app" and the
// tag "v1". The parts are checked as they are cut, and the first bad one decides the error.
base::Result<ImageName> ParseImageName(std::string_view image) {
  auto fail = [](std::string_view why) -> base::Status {
    return base::InvalidArgument(fmt::format("couldn't parse image name: {}", why));
  };
  if (image.empty()) return fail("repository name must have at least one component");
  ImageName out;
  std::string_view rest = image;
  // The first "@" splits; a second one would land in the digest, where neither the algorithm nor
  // the hex part allows it.
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view digest = rest.substr(at + 1);
    base::Status st = CheckDigest(digest);
    if (!st.ok()) return fail(st.message());
    out.Digest = std::string(digest);
    rest = rest.substr(0, at);
  }
  size_t colon = rest.rfind(':');
  size_t slash = rest.rfind('/');
  // A colon starts a tag only after the last slash. In "localhost:5000/app" the colon is at 9 and
  // the slash at 14, so 5000 is a port; "localhost:5000" has no slash and is read as the tag
  // "5000".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    std::string_view tag = rest.substr(colon + 1);
    if (!IsTag(tag)) return fail("invalid reference format");
    out.Tag = std::string(tag);
    rest = rest.substr(0, colon);
  }
  // Also catches a reference that is only a tag or a digest, since the name left over is empty.
  if (!IsName(rest)) return fail("invalid reference format");
  // Counts the domain along with the path, but neither tag nor digest.
  if (rest.size() > 255) return fail("repository name must not be more than 255 characters");
  out.Repository = std::string(rest);
  // A digest alone leaves the tag empty, so such an image is not taken for "latest".
  if (out.Tag.empty() && out.Digest.empty()) out.Tag = "latest";
  return out;
}

// Compares with a freshly built value, so a source that is present but blank still counts as a
// source.
bool AllPtrFieldsNil(const VolumeSource& v) { return v == VolumeSource{}; }

void SetDefaults_ResourceList(ResourceList* list) {
  // Precision finer than a thousandth is rounded up, never down: 1.0005 becomes 1.001. Values
  // already on a thousandth do not change, so repeating the call does no harm.
  for (auto& [name, q] : *list) q.RoundUp(resource::kMilli);
}

void SetDefaults_Volume(Volume* v) {
  if (AllPtrFieldsNil(v->VolumeSource)) v->VolumeSource.EmptyDir = EmptyDirVolumeSource{};
}

void SetDefaults_Container(Container* c) {
  // An explicit policy is kept and the image is then not parsed at all. Otherwise "app" and
  // "app:latest" get the always policy, while "app:1" and an image given by digest alone get the
  // if-not-present one.
  if (c->ImagePullPolicy.empty()) {
    auto parsed = ParseImageName(c->Image);
    // An unparsable image counts as tagged: only "latest" pulls always.
    c->ImagePullPolicy = parsed.ok() && parsed->Tag == "latest" ? api::kPullAlways : api::kPullIfNotPresent;
  }
  if (c->TerminationMessagePath.empty()) c->TerminationMessagePath = api::kTerminationMessagePathDefault;
  if (c->TerminationMessagePolicy.empty()) c->TerminationMessagePolicy = api::kTerminationMessageReadFile;
}

void SetDefaults_Service(Service* s) {
  ServiceSpec& spec = s->Spec;
  if (spec.SessionAffinity.empty()) spec.SessionAffinity = api::kServiceAffinityNone;
  if (spec.Type.empty()) spec.Type = api::kServiceTypeClusterIP;
  for (auto& p : spec.Ports) {
    if (p.Protocol.empty()) p.Protocol = api::kProtocolTCP;
    // A reference into the port, so both tests have to be finished before the assignment below
    // changes what it refers to.
    const IntOrString& t = p.TargetPort;
    bool zero_int = t.type == machinery::util::intstr::Type::kInt && t.intVal == 0 && t.strVal.empty();
    bool empty_str = t.type == machinery::util::intstr::Type::kString && t.intVal == 0 && t.strVal.empty();
    // A target that is the number 0 or an empty string follows the service port: port 80 without a
    // target gets 80. A named target such as "http" stays.
    if (zero_int || empty_str) p.TargetPort = IntOrString::FromInt(p.Port);
  }
  // The presence of the annotation is enough, whatever its value. The return skips only the
  // traffic policy, so it has to stay below the defaults above.
  if (s->ObjectMeta.Annotations.count(api::kBetaAnnotationExternalTraffic)) return;
  // The type has been filled by now; a service that left it empty is a ClusterIP one and gets no
  // policy.
  if ((spec.Type == api::kServiceTypeNodePort || spec.Type == api::kServiceTypeLoadBalancer) &&
      spec.ExternalTrafficPolicy.empty()) {
    spec.ExternalTrafficPolicy = api::kExternalTrafficPolicyCluster;
  }
}

// Runs for pods only. Pod templates and controllers go straight to the spec walk, so a missing
// request in their containers is not filled from the limit.
void SetDefaults_Pod(Pod* p) {
  auto requests_from_limits = [](std::vector<Container>& cs) {
    for (auto& c : cs) {
      // try_emplace adds only missing names. Limits of cpu 1 and memory 1Gi with a cpu request of
      // 500m give requests of cpu 500m and memory 1Gi.
      for (const auto& [name, q] : c.Resources.Limits) c.Resources.Requests.try_emplace(name, q);
    }
  };
  requests_from_limits(p->Spec.Containers);
  requests_from_limits(p->Spec.InitContainers);
}

// Gives a port without a host port its container port, so 53 becomes 53 on the host too; a host
// port already set is kept. The caller must have checked that the pod uses host networking.
void defaultHostNetworkPorts(std::vector<Container>* containers) {
  for (auto& c : *containers) {
    for (auto& port : c.Ports) {
      if (port.HostPort == 0) port.HostPort = port.ContainerPort;
    }
  }
}

void SetDefaults_PodSpec(PodSpec* s) {
  if (s->DNSPolicy.empty()) s->DNSPolicy = api::kDNSClusterFirst;
  if (s->RestartPolicy.empty()) s->RestartPolicy = api::kRestartPolicyAlways;
  if (s->HostNetwork) {
    defaultHostNetworkPorts(&s->Containers);
    defaultHostNetworkPorts(&s->InitContainers);
  }
  // Adds an empty context, so later readers find one even when the author of the pod gave none.
  if (!s->SecurityContext) s->SecurityContext = PodSecurityContext{};
  // An explicit period of 0 is a value and stays.
  if (!s->TerminationGracePeriodSeconds) s->TerminationGracePeriodSeconds = kDefaultTerminationGracePeriodSeconds;
  if (s->SchedulerName.empty()) s->SchedulerName = api::kDefaultSchedulerName;
}

void SetDefaults_Endpoints(Endpoints* e) {
  for (auto& subset : e->Subsets) {
    for (auto& port : subset.Ports) {
      if (port.Protocol.empty()) port.Protocol = api::kProtocolTCP;
    }
  }
}

void SetDefaults_NodeStatus(NodeStatus* s) {
  // All or nothing: a partly filled Allocatable is not completed from Capacity.
  if (s->Allocatable.empty() && !s->Capacity.empty()) s->Allocatable = s->Capacity;
}

void SetDefaults_LimitRangeItem(LimitRangeItem* item) {
  // Limits of the other types get no defaults, though the caller still rounds their quantities.
  if (item->Type != api::kLimitTypeContainer) return;
  // The order of the three loops decides the result. Max fills Default, Default fills
  // DefaultRequest, and Min supplies only names still missing. With max cpu 2 and min cpu 100m
  // alone, both defaults become 2; a memory minimum without a maximum reaches DefaultRequest only.
  for (const auto& [name, q] : item->Max) item->Default.try_emplace(name, q);
  for (const auto& [name, q] : item->Default) item->DefaultRequest.try_emplace(name, q);
  for (const auto& [name, q] : item->Min) item->DefaultRequest.try_emplace(name, q);
}

// The common path for everything that holds a pod spec. A new rule for volumes or containers added
// to the two walks takes effect in pods, templates and controllers alike.
void SetDefaults_PodSpecWalk(PodSpec* spec) {
  SetDefaults_PodSpec(spec);
  for (auto& v : spec->Volumes) VolumeWalk(&v);
  for (auto& c : spec->InitContainers) ContainerWalk(&c);
  for (auto& c : spec->Containers) ContainerWalk(&c);
}

// Does nothing, but gives the kind and its list a function to register.
void SetObjectDefaults_ConfigMap(ConfigMap*) {
  // Data absent becomes empty: with a plain map the two are one value.
}
void SetObjectDefaults_ConfigMapList(ConfigMapList* in) { EachItem(in, SetObjectDefaults_ConfigMap); }
void SetObjectDefaults_Endpoints(Endpoints* in) { SetDefaults_Endpoints(in); }
void SetObjectDefaults_EndpointsList(EndpointsList* in) { EachItem(in, SetObjectDefaults_Endpoints); }

void SetObjectDefaults_LimitRange(LimitRange* in) {
  for (auto& item : in->Spec.Limits) {
    // Fills first, so the rounding below also covers the quantities just copied.
    SetDefaults_LimitRangeItem(&item);
    SetDefaults_ResourceList(&item.Max);
    SetDefaults_ResourceList(&item.Min);
    SetDefaults_ResourceList(&item.Default);
    SetDefaults_ResourceList(&item.DefaultRequest);
    SetDefaults_ResourceList(&item.MaxLimitRequestRatio);
  }
}
void SetObjectDefaults_LimitRangeList(LimitRangeList* in) { EachItem(in, SetObjectDefaults_LimitRange); }

void SetObjectDefaults_Namespace(Namespace* in) {
  if (in->Status.Phase.empty()) in->Status.Phase = api::kNamespaceActive;
}
void SetObjectDefaults_NamespaceList(NamespaceList* in) { EachItem(in, SetObjectDefaults_Namespace); }

void SetObjectDefaults_Node(Node* in) {
  // An unnamed node keeps an empty ID.
  if (in->Spec.ExternalID.empty()) in->Spec.ExternalID = in->ObjectMeta.Name;
  SetDefaults_NodeStatus(&in->Status);
  // Both lists are rounded, whether Allocatable was given or copied from Capacity.
  SetDefaults_ResourceList(&in->Status.Capacity);
  SetDefaults_ResourceList(&in->Status.Allocatable);
}
void SetObjectDefaults_NodeList(NodeList* in) { EachItem(in, SetObjectDefaults_Node); }

void SetObjectDefaults_PersistentVolume(PersistentVolume* in) {
  if (in->Status.Phase.empty()) in->Status.Phase = api::kVolumePending;
  if (in->Spec.PersistentVolumeReclaimPolicy.empty()) in->Spec.PersistentVolumeReclaimPolicy = api::kReclaimRetain;
  SetDefaults_ResourceList(&in->Spec.Capacity);
  // Only these four kinds of source have defaults here. Unlike a pod volume, a persistent volume
  // without a source gets no EmptyDir.
  PersistentVolumeSource& s = in->Spec.PersistentVolumeSource;
  if (s.RBD) DefaultRBD(&*s.RBD);
  if (s.ISCSI) DefaultISCSI(&*s.ISCSI);
  if (s.AzureDisk) DefaultAzureDisk(&*s.AzureDisk);
  if (s.ScaleIO) DefaultScaleIO(&*s.ScaleIO);
}
void SetObjectDefaults_PersistentVolumeList(PersistentVolumeList* in) {
  EachItem(in, SetObjectDefaults_PersistentVolume);
}

void SetObjectDefaults_PersistentVolumeClaim(PersistentVolumeClaim* in) {
  if (in->Status.Phase.empty()) in->Status.Phase = api::kClaimPending;
  // Rounds only; a claim's requests are not filled from its limits.
  SetDefaults_ResourceList(&in->Spec.Resources.Limits);
  SetDefaults_ResourceList(&in->Spec.Resources.Requests);
  SetDefaults_ResourceList(&in->Status.Capacity);
}
void SetObjectDefaults_PersistentVolumeClaimList(PersistentVolumeClaimList* in) {
  EachItem(in, SetObjectDefaults_PersistentVolumeClaim);
}

void SetObjectDefaults_Pod(Pod* in) {
  // Copies limits into missing requests; the walk then rounds both.
  SetDefaults_Pod(in);
  SetDefaults_PodSpecWalk(&in->Spec);
}
void SetObjectDefaults_PodList(PodList* in) { EachItem(in, SetObjectDefaults_Pod); }

void SetObjectDefaults_PodAttachOptions(PodAttachOptions* in) {
  // Set without looking at the old value, so a false given beforehand does not survive defaulting.
  in->Stdout = true;
  in->Stderr = true;
}
void SetObjectDefaults_PodExecOptions(PodExecOptions* in) {
  // Overwritten in the same way as the attach options.
  in->Stdout = true;
  in->Stderr = true;
}

// Only the inner spec is defaulted; the template's own labels and name are left alone.
void SetObjectDefaults_PodTemplate(PodTemplate* in) { SetDefaults_PodSpecWalk(&in->Template.Spec); }
void SetObjectDefaults_PodTemplateList(PodTemplateList* in) { EachItem(in, SetObjectDefaults_PodTemplate); }

void SetObjectDefaults_ReplicationController(ReplicationController* in) {
  ReplicationControllerSpec& spec = in->Spec;
  // An empty template label map changes nothing, so present and empty need
  // not be told apart.
  if (spec.Template && !spec.Template->ObjectMeta.Labels.empty()) {
    // Refers into the template, which neither assignment below changes, so it stays valid for
    // both.
    const auto& labels = spec.Template->ObjectMeta.Labels;
    // Selector and controller labels are filled independently. With template labels app=web and an
    // empty selector, the selector becomes app=web, while labels already on the controller stay.
    if (spec.Selector.empty()) spec.Selector = labels;
    if (in->ObjectMeta.Labels.empty()) in->ObjectMeta.Labels = labels;
  }
  // Only an absent count becomes 1; an explicit 0 is kept.
  if (!spec.Replicas) spec.Replicas = 1;
  if (spec.Template) SetDefaults_PodSpecWalk(&spec.Template->Spec);
}
void SetObjectDefaults_ReplicationControllerList(ReplicationControllerList* in) {
  EachItem(in, SetObjectDefaults_ReplicationController);
}

void SetObjectDefaults_ResourceQuota(ResourceQuota* in) {
  // Covers the wanted limits, the recorded limits and the usage, so all three have the same
  // precision when compared.
  SetDefaults_ResourceList(&in->Spec.Hard);
  SetDefaults_ResourceList(&in->Status.Hard);
  SetDefaults_ResourceList(&in->Status.Used);
}
void SetObjectDefaults_ResourceQuotaList(ResourceQuotaList* in) { EachItem(in, SetObjectDefaults_ResourceQuota); }

void SetObjectDefaults_Secret(Secret* in) {
  if (in->Type.empty()) in->Type = api::kSecretTypeOpaque;
}
void SetObjectDefaults_SecretList(SecretList* in) { EachItem(in, SetObjectDefaults_Secret); }

void SetObjectDefaults_Service(Service* in) { SetDefaults_Service(in); }
void SetObjectDefaults_ServiceList(ServiceList* in) { EachItem(in, SetObjectDefaults_Service); }

// Pairs each type with its function. A new kind needs its own line here, and its list another,
// because the list function is registered separately. The calls return nothing that is checked, so
// the result is always OK.
base::Status RegisterDefaults(machinery::runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<ConfigMap>(SetObjectDefaults_ConfigMap);
  s->AddTypeDefaultingFunc<ConfigMapList>(SetObjectDefaults_ConfigMapList);
  s->AddTypeDefaultingFunc<Endpoints>(SetObjectDefaults_Endpoints);
  s->AddTypeDefaultingFunc<EndpointsList>(SetObjectDefaults_EndpointsList);
  s->AddTypeDefaultingFunc<LimitRange>(SetObjectDefaults_LimitRange);
  s->AddTypeDefaultingFunc<LimitRangeList>(SetObjectDefaults_LimitRangeList);
  s->AddTypeDefaultingFunc<Namespace>(SetObjectDefaults_Namespace);
  s->AddTypeDefaultingFunc<NamespaceList>(SetObjectDefaults_NamespaceList);
  s->AddTypeDefaultingFunc<Node>(SetObjectDefaults_Node);
  s->AddTypeDefaultingFunc<NodeList>(SetObjectDefaults_NodeList);
  s->AddTypeDefaultingFunc<PersistentVolume>(SetObjectDefaults_PersistentVolume);
  s->AddTypeDefaultingFunc<PersistentVolumeClaim>(SetObjectDefaults_PersistentVolumeClaim);
  s->AddTypeDefaultingFunc<PersistentVolumeClaimList>(SetObjectDefaults_PersistentVolumeClaimList);
  s->AddTypeDefaultingFunc<PersistentVolumeList>(SetObjectDefaults_PersistentVolumeList);
  s->AddTypeDefaultingFunc<Pod>(SetObjectDefaults_Pod);
  s->AddTypeDefaultingFunc<PodAttachOptions>(SetObjectDefaults_PodAttachOptions);
  s->AddTypeDefaultingFunc<PodExecOptions>(SetObjectDefaults_PodExecOptions);
  s->AddTypeDefaultingFunc<PodList>(SetObjectDefaults_PodList);
  s->AddTypeDefaultingFunc<PodTemplate>(SetObjectDefaults_PodTemplate);
  s->AddTypeDefaultingFunc<PodTemplateList>(SetObjectDefaults_PodTemplateList);
  s->AddTypeDefaultingFunc<ReplicationController>(SetObjectDefaults_ReplicationController);
  s->AddTypeDefaultingFunc<ReplicationControllerList>(SetObjectDefaults_ReplicationControllerList);
  s->AddTypeDefaultingFunc<ResourceQuota>(SetObjectDefaults_ResourceQuota);
  s->AddTypeDefaultingFunc<ResourceQuotaList>(SetObjectDefaults_ResourceQuotaList);
  s->AddTypeDefaultingFunc<Secret>(SetObjectDefaults_Secret);
  s->AddTypeDefaultingFunc<SecretList>(SetObjectDefaults_SecretList);
  s->AddTypeDefaultingFunc<Service>(SetObjectDefaults_Service);
  s->AddTypeDefaultingFunc<ServiceList>(SetObjectDefaults_ServiceList);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::api::v1
