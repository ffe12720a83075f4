/*
 * Converts pod, replication controller and secret objects between the internal api form and the v1
 * wire form, and checks the field labels usable in selectors. A typical converter copies
 * like-named members through a static FieldsByName table, fills the listed exceptions by hand, and
 * calls the converter of the nested type, so a list goes through its items down to pod specs. Init
 * containers and their statuses also travel as JSON annotations, written on the way to v1 and read
 * back and removed on the way to api. Converters that can fail build a local result and move it
 * into the destination last, so an error leaves the destination as it was. AddConversionFuncs and
 * AddFastPathConversionFuncs hand all this to a scheme, the second as one function that compares
 * type pairs.
 */
#include "pkg/api/v1/conversion.h"

#include <array>

#include "fmt/format.h"
#include "machinery/conversion/by_name.h"
#include "machinery/reflect/json.h"
#include "machinery/util/net/text.h"
#include "pkg/api/v1/defaults.h"
#include "pkg/api/v1/replica_set_conversion.h"

namespace unicorv::pkg::api::v1 {

namespace reflect = machinery::reflect;
namespace runtime = machinery::runtime;
using machinery::conversion::FieldsByName;
using machinery::conversion::Scope;

namespace {

// A pod carries both lists, so its converters clear all four keys. Pod templates hold only the
// containers and status results only the statuses, so those converters name just their own two
// keys.
constexpr std::array<const char*, 4> kInitKeys = {
    api::kPodInitContainersAlphaAnnotation, api::kPodInitContainersBetaAnnotation,
    api::kPodInitContainerStatusesAlphaAnnotation, api::kPodInitContainerStatusesBetaAnnotation};

using Annotations = std::map<std::string, std::string>;

// Keys that are not in the map are skipped without error, so callers need no check first.
void EraseKeys(Annotations* a, std::initializer_list<const char*> keys) {
  for (const char* k : keys) a->erase(k);
}

bool HasAny(const Annotations& a, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (a.count(k)) return true;
  }
  return false;
}

// Both keys of one list get the same JSON text.
template <typename T>
base::Status PutList(const std::vector<T>& list, const char* alpha, const char* beta, Annotations* a) {
  // Serialization comes before the first write, so a failure leaves both annotation keys as they
  // were.
  UNICORV_ASSIGN_OR_RETURN(std::string text, reflect::ToJson(list));
  (*a)[alpha] = text;
  (*a)[beta] = std::move(text);
  return base::OkStatus();
}

// The beta key wins over the alpha one; an absent key decodes nothing, and
// any value that is no JSON list (the empty one too) fails. Returns whether
// a list was read.
template <typename T>
base::Result<bool> GetList(const Annotations& a, const char* alpha, const char* beta, std::vector<T>* out) {
  auto it = a.find(beta);
  // The alpha key is looked up only when the beta key is absent. A beta value that does not parse
  // is therefore an error even if a good alpha value sits beside it.
  if (it == a.end()) it = a.find(alpha);
  if (it == a.end()) return false;
  // Decoding goes to a local list so that the caller's vector changes only on success.
  std::vector<T> list;
  UNICORV_RETURN_IF_ERROR(reflect::FromJson(it->second, &list));
  *out = std::move(list);
  // True means a key was present and decoded, not that the list has entries. The text [] gives
  // true with an empty list, and the caller then replaces its own list with that empty one.
  return true;
}

// Containers read from an annotation get the container defaults of a pod
// with the same host network setting.
std::vector<Container> DefaultedInitContainers(std::vector<Container> list, bool host_network) {
  // The defaulting function works on a whole pod, so the list is wrapped in a throwaway one and
  // only the init containers are taken back out. Any other default set on the temporary pod is
  // dropped with it.
  v1::Pod tmp;
  tmp.Spec.InitContainers = std::move(list);
  tmp.Spec.HostNetwork = host_network;
  SetObjectDefaults_Pod(&tmp);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the vector would be copied.
  return std::move(tmp.Spec.InitContainers);
}

base::Result<LabelValue> Unsupported(std::string_view label) {
  return base::InvalidArgument(fmt::format("field label not supported: {}", label));
}

// Matches the label exactly, case included, and passes the value through unchecked. Both are
// copied into owned strings, so the result does not depend on the lifetime of the caller's views.
// A label outside the list gives an InvalidArgument error.
base::Result<LabelValue> Accept(std::string_view label, std::string_view value,
                                std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (label == a) return LabelValue{std::string(label), std::string(value)};
  }
  return Unsupported(label);
}

// Adapts a converter that takes an output pointer to the reference-based callback the scheme
// expects. In and Out are deduced from the function's signature, so that signature alone decides
// which type pair is registered. The Scope argument is ignored.
template <typename In, typename Out>
void Register(runtime::Scheme* s, base::Status (*fn)(const In&, Out*)) {
  s->AddConversionFunc<In, Out>([fn](const In& in, Out& out, Scope&) { return fn(in, &out); });
}

// Runs fn if the two runtime types are exactly In and Out. The return value says whether the pair
// matched, not whether the conversion worked: a failed conversion still returns true, with the
// failure in err. On a mismatch err is not touched.
template <typename In, typename Out>
bool Try(const reflect::TypeInfo* st, const void* src, const reflect::TypeInfo* dt, void* dst,
         base::Status (*fn)(const In&, Out*), base::Status* err) {
  // This test must come before the casts below, since the void pointers carry no type of their
  // own. Types are compared by TypeInfo pointer, so a type must have one single TypeInfo.
  if (st != reflect::TypeOf<In>() || dt != reflect::TypeOf<Out>()) return false;
  *err = fn(*static_cast<const In*>(src), static_cast<Out*>(dst));
  return true;
}

// Has the converter signature that Try takes, so types shared by both forms can use the same
// dispatch. The status is OK in every case.
template <typename T>
base::Status Copy(const T& in, T* out) {
  *out = in;
  return base::OkStatus();
}

}  // namespace

// --- Pod security context and pod spec ---------------------------------------

base::Status Convert_api_PodSecurityContext_To_v1_PodSecurityContext(const api::PodSecurityContext& in,
                                                                     v1::PodSecurityContext* out) {
  // The host flags belong to the pod spec conversion.
  static const auto kByName =
      FieldsByName::Of<api::PodSecurityContext, v1::PodSecurityContext>({"HostNetwork", "HostPID", "HostIPC"});
  // Writes straight into the destination, whose host flags keep the values they had. No step here
  // reports an error, so no temporary is needed.
  kByName.Copy(in, out);
  return base::OkStatus();
}

base::Status Convert_v1_PodSecurityContext_To_api_PodSecurityContext(const v1::PodSecurityContext& in,
                                                                     api::PodSecurityContext* out) {
  // The host flags belong to the pod spec conversion.
  static const auto kByName =
      FieldsByName::Of<v1::PodSecurityContext, api::PodSecurityContext>({"HostNetwork", "HostPID", "HostIPC"});
  kByName.Copy(in, out);
  return base::OkStatus();
}

// Pod specs: the service account names and the security context with the
// host flags differ; every other member is the same.
static std::vector<std::string_view> PodSpecOwn() {
  // Both pod spec converters pass this list to FieldsByName and then set these members by hand. A
  // name added here needs matching code in both of them, or its value is lost in conversion. The
  // views point at string literals, which live as long as the program.
  return {"DeprecatedServiceAccount", "ServiceAccountName", "SecurityContext", "HostNetwork", "HostPID", "HostIPC"};
}

base::Status Convert_api_PodSpec_To_v1_PodSpec(const api::PodSpec& in, v1::PodSpec* out) {
  static const auto kByName = FieldsByName::Of<api::PodSpec, v1::PodSpec>(PodSpecOwn());
  v1::PodSpec o;
  kByName.Copy(in, &o);
  // The one internal name fills both v1 members, so a reader of either sees it. With "builder" as
  // the internal name, both come out as "builder".
  o.ServiceAccountName = in.ServiceAccountName;
  o.DeprecatedServiceAccount = in.ServiceAccountName;
  // The internal form keeps the host flags inside the security context, while v1 has them on the
  // spec itself. Without a context there is nothing to read them from, and the v1 flags keep their
  // initial values.
  if (in.SecurityContext) {
    o.SecurityContext.emplace();
    UNICORV_RETURN_IF_ERROR(
        Convert_api_PodSecurityContext_To_v1_PodSecurityContext(*in.SecurityContext, &*o.SecurityContext));
    o.HostNetwork = in.SecurityContext->HostNetwork;
    o.HostPID = in.SecurityContext->HostPID;
    o.HostIPC = in.SecurityContext->HostIPC;
  }
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_PodSpec_To_api_PodSpec(const v1::PodSpec& in, api::PodSpec* out) {
  static const auto kByName = FieldsByName::Of<v1::PodSpec, api::PodSpec>(PodSpecOwn());
  api::PodSpec o;
  kByName.Copy(in, &o);
  // The deprecated name is only a fallback. An empty ServiceAccountName with a deprecated
  // "builder" gives "builder"; if both are set and differ, ServiceAccountName wins.
  o.ServiceAccountName = in.ServiceAccountName.empty() ? in.DeprecatedServiceAccount : in.ServiceAccountName;
  // The context is created even when v1 has none, because the three host flags below need a place
  // to live. An internal spec made here therefore has a security context every time.
  o.SecurityContext.emplace();
  if (in.SecurityContext) {
    UNICORV_RETURN_IF_ERROR(
        Convert_v1_PodSecurityContext_To_api_PodSecurityContext(*in.SecurityContext, &*o.SecurityContext));
  }
  // The flags come from the spec, not from in.SecurityContext, and so are set whether or not v1
  // carried a context.
  o.SecurityContext->HostNetwork = in.HostNetwork;
  o.SecurityContext->HostPID = in.HostPID;
  o.SecurityContext->HostIPC = in.HostIPC;
  *out = std::move(o);
  return base::OkStatus();
}

// --- Pods --------------------------------------------------------------------

// The type header stays the destination's in every conversion below.
base::Status Convert_api_Pod_To_v1_Pod(const api::Pod& in, v1::Pod* out) {
  static const auto kByName = FieldsByName::Of<api::Pod, v1::Pod>({"TypeMeta", "Spec"});
  v1::Pod o;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(Convert_api_PodSpec_To_v1_PodSpec(in.Spec, &o.Spec));
  // The statuses can be tested here because the by-name copy has already filled o.Status; only the
  // type header and the spec are left out of it.
  if (!o.Spec.InitContainers.empty() || !o.Status.InitContainerStatuses.empty()) {
    auto& a = o.ObjectMeta.Annotations;
    // All four keys go first because only non-empty lists are written back. For a pod with init
    // containers but no statuses, the two container keys are rewritten and an old status text
    // copied from the input does not survive beside them.
    for (const char* k : kInitKeys) a.erase(k);
    if (!o.Spec.InitContainers.empty()) {
      UNICORV_RETURN_IF_ERROR(PutList(o.Spec.InitContainers, api::kPodInitContainersAlphaAnnotation,
                                      api::kPodInitContainersBetaAnnotation, &a));
    }
    if (!o.Status.InitContainerStatuses.empty()) {
      UNICORV_RETURN_IF_ERROR(PutList(o.Status.InitContainerStatuses, api::kPodInitContainerStatusesAlphaAnnotation,
                                      api::kPodInitContainerStatusesBetaAnnotation, &a));
    }
  }
  // The header is taken from the destination after the last step that can fail. Moving it earlier
  // would leave the destination without its header when an error returns.
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_Pod_To_api_Pod(const v1::Pod& in, api::Pod* out) {
  static const auto kByName = FieldsByName::Of<v1::Pod, api::Pod>({"TypeMeta", "Spec"});
  // Reads from the input's annotations, so erasing keys from the result's own map further down
  // cannot disturb the lookup.
  const auto& a = in.ObjectMeta.Annotations;
  api::Pod o;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(Convert_v1_PodSpec_To_api_PodSpec(in.Spec, &o.Spec));
  if (!a.empty()) {
    // Lists carried in annotations replace those of the spec and status.
    std::vector<Container> init;
    UNICORV_ASSIGN_OR_RETURN(bool has_init, GetList(a, api::kPodInitContainersAlphaAnnotation,
                                                    api::kPodInitContainersBetaAnnotation, &init));
    // Annotation text has not been through the defaulting of the spec's own containers, so
    // defaults are applied here. The host network flag comes from the v1 spec, where it is a
    // direct member.
    if (has_init) o.Spec.InitContainers = DefaultedInitContainers(std::move(init), in.Spec.HostNetwork);
    std::vector<ContainerStatus> statuses;
    // A status list that does not parse fails the whole pod, even when the init containers were
    // read without trouble.
    UNICORV_ASSIGN_OR_RETURN(bool has_statuses, GetList(a, api::kPodInitContainerStatusesAlphaAnnotation,
                                                        api::kPodInitContainerStatusesBetaAnnotation, &statuses));
    if (has_statuses) o.Status.InitContainerStatuses = std::move(statuses);
    // The lists now live in the spec and status. The keys are removed so that the internal form
    // does not carry a second copy that could drift from them.
    for (const char* k : kInitKeys) o.ObjectMeta.Annotations.erase(k);
  }
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

// Converts a list by running fn on each item in order and copying the other list members by name.
// The first failing item ends the work: if the second of three fails, the third is not tried and
// the destination list stays unchanged.
template <typename InList, typename OutList, typename Fn>
base::Status ConvertItems(const InList& in, OutList* out, Fn fn) {
  static const auto kByName = FieldsByName::Of<InList, OutList>({"TypeMeta", "Items"});
  OutList o;
  kByName.Copy(in, &o);
  // Items start out default-constructed, not taken from the old destination. Converters that keep
  // something of their destination, such as the type header or a missing replica count, see only
  // those defaults here.
  o.Items.resize(in.Items.size());
  for (size_t i = 0; i < in.Items.size(); ++i) UNICORV_RETURN_IF_ERROR(fn(in.Items[i], &o.Items[i]));
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_api_PodList_To_v1_PodList(const api::PodList& in, v1::PodList* out) {
  return ConvertItems(in, out, Convert_api_Pod_To_v1_Pod);
}
base::Status Convert_v1_PodList_To_api_PodList(const v1::PodList& in, api::PodList* out) {
  return ConvertItems(in, out, Convert_v1_Pod_To_api_Pod);
}

base::Status Convert_api_PodTemplateSpec_To_v1_PodTemplateSpec(const api::PodTemplateSpec& in,
                                                               v1::PodTemplateSpec* out) {
  static const auto kByName = FieldsByName::Of<api::PodTemplateSpec, v1::PodTemplateSpec>({"Spec"});
  v1::PodTemplateSpec o;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(Convert_api_PodSpec_To_v1_PodSpec(in.Spec, &o.Spec));
  auto& a = o.ObjectMeta.Annotations;
  // The field decides what the annotations say. A non-empty list overwrites both keys, and an
  // empty one removes them, so text copied along with the metadata cannot bring back containers
  // the spec no longer has.
  if (!o.Spec.InitContainers.empty()) {
    UNICORV_RETURN_IF_ERROR(PutList(o.Spec.InitContainers, api::kPodInitContainersAlphaAnnotation,
                                    api::kPodInitContainersBetaAnnotation, &a));
  } else {
    EraseKeys(&a, {api::kPodInitContainersAlphaAnnotation, api::kPodInitContainersBetaAnnotation});
  }
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_PodTemplateSpec_To_api_PodTemplateSpec(const v1::PodTemplateSpec& in,
                                                               api::PodTemplateSpec* out) {
  static const auto kByName = FieldsByName::Of<v1::PodTemplateSpec, api::PodTemplateSpec>({"Spec"});
  api::PodTemplateSpec o;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(Convert_v1_PodSpec_To_api_PodSpec(in.Spec, &o.Spec));
  const auto& a = in.ObjectMeta.Annotations;
  // Without either key the init containers already converted with the spec stay as they are, and
  // neither decoding nor defaulting is run.
  if (HasAny(a, {api::kPodInitContainersAlphaAnnotation, api::kPodInitContainersBetaAnnotation})) {
    std::vector<Container> init;
    UNICORV_ASSIGN_OR_RETURN(bool has_init, GetList(a, api::kPodInitContainersAlphaAnnotation,
                                                    api::kPodInitContainersBetaAnnotation, &init));
    if (has_init) {
      // Works like DefaultedInitContainers, but through the defaults of a pod template instead of
      // a pod. The host network flag is set before the defaulting call because the temporary spec
      // would otherwise hold its initial value.
      v1::PodTemplate tmp;
      tmp.Template.Spec.InitContainers = std::move(init);
      tmp.Template.Spec.HostNetwork = in.Spec.HostNetwork;
      SetObjectDefaults_PodTemplate(&tmp);
      o.Spec.InitContainers = std::move(tmp.Template.Spec.InitContainers);
    }
    EraseKeys(&o.ObjectMeta.Annotations,
              {api::kPodInitContainersAlphaAnnotation, api::kPodInitContainersBetaAnnotation});
  }
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_api_PodTemplate_To_v1_PodTemplate(const api::PodTemplate& in, v1::PodTemplate* out) {
  static const auto kByName = FieldsByName::Of<api::PodTemplate, v1::PodTemplate>({"TypeMeta", "Template"});
  v1::PodTemplate o;
  kByName.Copy(in, &o);
  // The template spec converter does the annotation work, so an unreadable init container
  // annotation inside the template fails the whole object here.
  UNICORV_RETURN_IF_ERROR(Convert_api_PodTemplateSpec_To_v1_PodTemplateSpec(in.Template, &o.Template));
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_PodTemplate_To_api_PodTemplate(const v1::PodTemplate& in, api::PodTemplate* out) {
  static const auto kByName = FieldsByName::Of<v1::PodTemplate, api::PodTemplate>({"TypeMeta", "Template"});
  api::PodTemplate o;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(Convert_v1_PodTemplateSpec_To_api_PodTemplateSpec(in.Template, &o.Template));
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_api_PodTemplateList_To_v1_PodTemplateList(const api::PodTemplateList& in,
                                                               v1::PodTemplateList* out) {
  return ConvertItems(in, out, Convert_api_PodTemplate_To_v1_PodTemplate);
}
base::Status Convert_v1_PodTemplateList_To_api_PodTemplateList(const v1::PodTemplateList& in,
                                                               api::PodTemplateList* out) {
  return ConvertItems(in, out, Convert_v1_PodTemplate_To_api_PodTemplate);
}

base::Status Convert_api_PodStatusResult_To_v1_PodStatusResult(const api::PodStatusResult& in,
                                                               v1::PodStatusResult* out) {
  v1::PodStatusResult o;
  // Members are copied one by one here, without a by-name table. A member added to this type has
  // to be added in both directions by hand.
  o.ObjectMeta = in.ObjectMeta;
  o.Status = in.Status;
  auto& a = o.ObjectMeta.Annotations;
  if (!o.Status.InitContainerStatuses.empty()) {
    UNICORV_RETURN_IF_ERROR(PutList(o.Status.InitContainerStatuses, api::kPodInitContainerStatusesAlphaAnnotation,
                                    api::kPodInitContainerStatusesBetaAnnotation, &a));
  } else {
    EraseKeys(&a, {api::kPodInitContainerStatusesAlphaAnnotation, api::kPodInitContainerStatusesBetaAnnotation});
  }
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_PodStatusResult_To_api_PodStatusResult(const v1::PodStatusResult& in,
                                                               api::PodStatusResult* out) {
  api::PodStatusResult o;
  o.ObjectMeta = in.ObjectMeta;
  o.Status = in.Status;
  const auto& a = in.ObjectMeta.Annotations;
  std::vector<ContainerStatus> statuses;
  UNICORV_ASSIGN_OR_RETURN(bool has, GetList(a, api::kPodInitContainerStatusesAlphaAnnotation,
                                             api::kPodInitContainerStatusesBetaAnnotation, &statuses));
  // A decoded list replaces the statuses copied with o.Status; with no key present those copied
  // statuses remain.
  if (has) o.Status.InitContainerStatuses = std::move(statuses);
  EraseKeys(&o.ObjectMeta.Annotations,
            {api::kPodInitContainerStatusesAlphaAnnotation, api::kPodInitContainerStatusesBetaAnnotation});
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

// --- Replication controllers ---------------------------------------------------

base::Status Convert_api_ReplicationControllerSpec_To_v1_ReplicationControllerSpec(
    const api::ReplicationControllerSpec& in, v1::ReplicationControllerSpec* out) {
  static const auto kByName =
      FieldsByName::Of<api::ReplicationControllerSpec, v1::ReplicationControllerSpec>({"Replicas", "Template"});
  v1::ReplicationControllerSpec o;
  kByName.Copy(in, &o);
  // The v1 count can be absent but the internal one cannot, so v1 gets a set value every time. A
  // count of 0 is written as an explicit 0, which a reader can tell from a missing count.
  o.Replicas = in.Replicas;
  // An absent template stays absent; emplace runs only when there is something to convert into it.
  if (in.Template) {
    o.Template.emplace();
    UNICORV_RETURN_IF_ERROR(Convert_api_PodTemplateSpec_To_v1_PodTemplateSpec(*in.Template, &*o.Template));
  }
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_ReplicationControllerSpec_To_api_ReplicationControllerSpec(
    const v1::ReplicationControllerSpec& in, api::ReplicationControllerSpec* out) {
  static const auto kByName =
      FieldsByName::Of<v1::ReplicationControllerSpec, api::ReplicationControllerSpec>({"Replicas", "Template"});
  api::ReplicationControllerSpec o;
  kByName.Copy(in, &o);
  // The test is for presence, not for a non-zero value. An explicit 0 gives 0, while a missing
  // count keeps what the destination held, so a destination with 3 stays at 3. This must be read
  // before the destination is overwritten at the end.
  o.Replicas = in.Replicas ? *in.Replicas : out->Replicas;
  if (in.Template) {
    o.Template.emplace();
    UNICORV_RETURN_IF_ERROR(Convert_v1_PodTemplateSpec_To_api_PodTemplateSpec(*in.Template, &*o.Template));
  }
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_api_ReplicationController_To_v1_ReplicationController(const api::ReplicationController& in,
                                                                           v1::ReplicationController* out) {
  static const auto kByName =
      FieldsByName::Of<api::ReplicationController, v1::ReplicationController>({"TypeMeta", "Spec"});
  v1::ReplicationController o;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(
      Convert_api_ReplicationControllerSpec_To_v1_ReplicationControllerSpec(in.Spec, &o.Spec));
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_ReplicationController_To_api_ReplicationController(const v1::ReplicationController& in,
                                                                           api::ReplicationController* out) {
  static const auto kByName =
      FieldsByName::Of<v1::ReplicationController, api::ReplicationController>({"TypeMeta", "Spec"});
  api::ReplicationController o;
  // Carries the destination's count into the temporary, because the spec converter falls back to
  // the count in the object it is given. Without this line a missing v1 count would yield the
  // temporary's initial value instead of the caller's.
  o.Spec.Replicas = out->Spec.Replicas;
  kByName.Copy(in, &o);
  UNICORV_RETURN_IF_ERROR(
      Convert_v1_ReplicationControllerSpec_To_api_ReplicationControllerSpec(in.Spec, &o.Spec));
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_api_ReplicationControllerList_To_v1_ReplicationControllerList(
    const api::ReplicationControllerList& in, v1::ReplicationControllerList* out) {
  return ConvertItems(in, out, Convert_api_ReplicationController_To_v1_ReplicationController);
}
base::Status Convert_v1_ReplicationControllerList_To_api_ReplicationControllerList(
    const v1::ReplicationControllerList& in, api::ReplicationControllerList* out) {
  return ConvertItems(in, out, Convert_v1_ReplicationController_To_api_ReplicationController);
}

// --- Secrets and resource lists ------------------------------------------------

base::Status Convert_v1_Secret_To_api_Secret(const v1::Secret& in, api::Secret* out) {
  static const auto kByName = FieldsByName::Of<v1::Secret, api::Secret>({"TypeMeta", "StringData"});
  api::Secret o;
  kByName.Copy(in, &o);
  // Runs after the by-name copy so that string data wins over data under the same key. Data {a:
  // "1"} with string data {a: "2", b: "3"} ends as {a: "2", b: "3"}.
  for (const auto& [k, v] : in.StringData) o.Data[k] = Bytes(v);
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_api_Secret_To_v1_Secret(const api::Secret& in, v1::Secret* out) {
  // String data is write-only: never written back.
  static const auto kByName = FieldsByName::Of<api::Secret, v1::Secret>({"TypeMeta", "StringData"});
  v1::Secret o;
  kByName.Copy(in, &o);
  o.TypeMeta = std::move(out->TypeMeta);
  *out = std::move(o);
  return base::OkStatus();
}

base::Status Convert_v1_SecretList_To_api_SecretList(const v1::SecretList& in, api::SecretList* out) {
  return ConvertItems(in, out, Convert_v1_Secret_To_api_Secret);
}
base::Status Convert_api_SecretList_To_v1_SecretList(const api::SecretList& in, v1::SecretList* out) {
  return ConvertItems(in, out, Convert_api_Secret_To_v1_Secret);
}

base::Status Convert_v1_ResourceList_To_api_ResourceList(const ResourceList& in, ResourceList* out) {
  // Merges into the destination: equal names are overwritten and names found only in the
  // destination stay. Callers who want an exact copy must pass an empty list.
  for (const auto& [name, q] : in) (*out)[name] = q;
  return base::OkStatus();
}

// --- Field labels -----------------------------------------------------------------

base::Result<LabelValue> PodFieldLabel(std::string_view label, std::string_view value) {
  // The older label is rewritten to the current one, so spec.host=n1 comes back as
  // spec.nodeName=n1. It has to be tested before Accept, whose list does not contain it.
  if (label == "spec.host") return LabelValue{"spec.nodeName", std::string(value)};
  return Accept(label, value,
                {"metadata.name", "metadata.namespace", "metadata.labels", "metadata.annotations", "spec.nodeName",
                 "spec.restartPolicy", "spec.serviceAccountName", "status.phase", "status.podIP", "status.hostIP"});
}

base::Result<LabelValue> NodeFieldLabel(std::string_view label, std::string_view value) {
  return Accept(label, value, {"metadata.name", "spec.unschedulable"});
}

base::Result<LabelValue> ReplicationControllerFieldLabel(std::string_view label, std::string_view value) {
  return Accept(label, value, {"metadata.name", "metadata.namespace", "status.replicas"});
}

base::Result<LabelValue> PersistentVolumeFieldLabel(std::string_view label, std::string_view value) {
  return Accept(label, value, {"metadata.name"});
}

base::Result<LabelValue> EventFieldLabel(std::string_view label, std::string_view value) {
  return Accept(label, value,
                {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name", "involvedObject.uid",
                 "involvedObject.apiVersion", "involvedObject.resourceVersion", "involvedObject.fieldPath", "reason",
                 "source", "type", "metadata.namespace", "metadata.name"});
}

base::Result<LabelValue> NamespaceFieldLabel(std::string_view label, std::string_view value) {
  return Accept(label, value, {"status.phase", "metadata.name"});
}

base::Result<LabelValue> SecretFieldLabel(std::string_view label, std::string_view value) {
  return Accept(label, value, {"type", "metadata.namespace", "metadata.name"});
}

// Shared check for kinds that can be selected only by name and namespace. The kind plays no part
// in the decision and serves only the error text.
base::Result<LabelValue> MetaFieldLabel(std::string_view kind, std::string_view label, std::string_view value) {
  if (label == "metadata.name" || label == "metadata.namespace") {
    return LabelValue{std::string(label), std::string(value)};
  }
  return base::InvalidArgument(fmt::format("field label {} not supported for {}", machinery::util::net::Quote(label),
                                           machinery::util::net::Quote(kind)));
}

base::Status AddFieldLabelConversionsForEvent(runtime::Scheme* s) {
  s->AddFieldLabelConversionFunc("v1", "Event", EventFieldLabel);
  return base::OkStatus();
}
base::Status AddFieldLabelConversionsForNamespace(runtime::Scheme* s) {
  s->AddFieldLabelConversionFunc("v1", "Namespace", NamespaceFieldLabel);
  return base::OkStatus();
}
base::Status AddFieldLabelConversionsForSecret(runtime::Scheme* s) {
  s->AddFieldLabelConversionFunc("v1", "Secret", SecretFieldLabel);
  return base::OkStatus();
}

// --- Registration --------------------------------------------------------------------

base::Status AddConversionFuncs(runtime::Scheme* s) {
  // Template arguments come from each function's signature, so both directions of a pair need
  // their own line.
  Register(s, Convert_api_Pod_To_v1_Pod);
  Register(s, Convert_api_PodSpec_To_v1_PodSpec);
  Register(s, Convert_api_ReplicationControllerSpec_To_v1_ReplicationControllerSpec);
  Register(s, Convert_v1_Pod_To_api_Pod);
  Register(s, Convert_v1_PodSpec_To_api_PodSpec);
  Register(s, Convert_v1_ReplicationControllerSpec_To_api_ReplicationControllerSpec);
  Register(s, Convert_v1_Secret_To_api_Secret);
  Register(s, Convert_v1_ResourceList_To_api_ResourceList);
  // The pairs whose field-by-field form would not line up.
  Register(s, Convert_api_Secret_To_v1_Secret);
  Register(s, Convert_api_PodSecurityContext_To_v1_PodSecurityContext);
  Register(s, Convert_v1_PodSecurityContext_To_api_PodSecurityContext);
  Register(s, Convert_api_PodTemplateSpec_To_v1_PodTemplateSpec);
  Register(s, Convert_v1_PodTemplateSpec_To_api_PodTemplateSpec);
  Register(s, Convert_api_PodTemplate_To_v1_PodTemplate);
  Register(s, Convert_v1_PodTemplate_To_api_PodTemplate);
  Register(s, Convert_api_PodStatusResult_To_v1_PodStatusResult);
  Register(s, Convert_v1_PodStatusResult_To_api_PodStatusResult);
  Register(s, Convert_api_ReplicationController_To_v1_ReplicationController);
  Register(s, Convert_v1_ReplicationController_To_api_ReplicationController);
  Register(s, Convert_api_PodList_To_v1_PodList);
  Register(s, Convert_v1_PodList_To_api_PodList);
  Register(s, Convert_api_PodTemplateList_To_v1_PodTemplateList);
  Register(s, Convert_v1_PodTemplateList_To_api_PodTemplateList);
  Register(s, Convert_api_ReplicationControllerList_To_v1_ReplicationControllerList);
  Register(s, Convert_v1_ReplicationControllerList_To_api_ReplicationControllerList);
  Register(s, Convert_api_SecretList_To_v1_SecretList);
  Register(s, Convert_v1_SecretList_To_api_SecretList);
  // Replication controllers also convert to and from the extensions replica set, with separate
  // entries for the whole object, its spec and its status.
  Register(s, Convert_v1_ReplicationController_to_extensions_ReplicaSet);
  Register(s, Convert_v1_ReplicationControllerSpec_to_extensions_ReplicaSetSpec);
  Register(s, Convert_v1_ReplicationControllerStatus_to_extensions_ReplicaSetStatus);
  Register(s, Convert_extensions_ReplicaSet_to_v1_ReplicationController);
  Register(s, Convert_extensions_ReplicaSetSpec_to_v1_ReplicationControllerSpec);
  Register(s, Convert_extensions_ReplicaSetStatus_to_v1_ReplicationControllerStatus);

  for (const char* kind : {"Endpoints", "ResourceQuota", "PersistentVolumeClaim", "Service", "ServiceAccount",
                           "ConfigMap"}) {
    // Each callback keeps its own copy of the kind name, so the view passed to MetaFieldLabel
    // stays valid whenever the callback runs later.
    std::string k = kind;
    s->AddFieldLabelConversionFunc("v1", k, [k](std::string_view label, std::string_view value) {
      return MetaFieldLabel(k, label, value);
    });
  }
  s->AddFieldLabelConversionFunc("v1", "Pod", PodFieldLabel);
  s->AddFieldLabelConversionFunc("v1", "Node", NodeFieldLabel);
  s->AddFieldLabelConversionFunc("v1", "ReplicationController", ReplicationControllerFieldLabel);
  s->AddFieldLabelConversionFunc("v1", "PersistentVolume", PersistentVolumeFieldLabel);
  // These three kinds have functions of their own that can also be called separately. An error
  // from one would end the registration before the next.
  UNICORV_RETURN_IF_ERROR(AddFieldLabelConversionsForEvent(s));
  UNICORV_RETURN_IF_ERROR(AddFieldLabelConversionsForNamespace(s));
  return AddFieldLabelConversionsForSecret(s);
}

base::Status AddFastPathConversionFuncs(runtime::Scheme* s) {
  // One function covers several type pairs by trying them in turn. The pairs are all different, so
  // at most one can match and the order does not affect the result.
  s->AddGenericConversionFunc([](const reflect::TypeInfo* st, const void* src, const reflect::TypeInfo* dt,
                                 void* dst, Scope&, base::Status* err) {
    // True here means the pair was handled, so the search stops even if the conversion failed; the
    // caller has to look at err for the outcome.
    if (Try(st, src, dt, dst, Convert_v1_Pod_To_api_Pod, err)) return true;
    if (Try(st, src, dt, dst, Convert_api_Pod_To_v1_Pod, err)) return true;
    if (Try(st, src, dt, dst, Convert_v1_ReplicationController_To_api_ReplicationController, err)) return true;
    if (Try(st, src, dt, dst, Convert_api_ReplicationController_To_v1_ReplicationController, err)) return true;
    // Events, nodes, namespaces, services and endpoints are one type in
    // both forms: a copy.
    if (Try(st, src, dt, dst, Copy<Event>, err)) return true;
    if (Try(st, src, dt, dst, Copy<Node>, err)) return true;
    if (Try(st, src, dt, dst, Copy<Namespace>, err)) return true;
    if (Try(st, src, dt, dst, Copy<Service>, err)) return true;
    if (Try(st, src, dt, dst, Copy<Endpoints>, err)) return true;
    // No pair matched, and neither dst nor err has been written. List, template and secret types
    // end up here, as they have no entry above.
    return false;
  });
  return base::OkStatus();
}

}  // namespace unicorv::pkg::api::v1
