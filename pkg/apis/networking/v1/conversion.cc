/*
 * Converts network policies between the networking and extensions records in both directions,
 * going down from list to policy, spec, ingress rule, and then ports and peers. Each level copies
 * its plain members and hands nested lists to ConvertEach, which calls the next level's function
 * for every element. An absent networking list is read as empty, and an empty one comes back
 * absent, so a list that is present but empty does not survive a round trip. AddConversionFuncs
 * makes every level available to a scheme.
 */
#include "pkg/apis/networking/v1/conversion.h"

#include <optional>
#include <vector>

namespace unicorv::pkg::apis::networking::v1 {

namespace {

namespace ext = extensions;

template <typename T>
const std::vector<T>& Items(const std::optional<std::vector<T>>& v) {
  // One empty vector per element type, static so that the returned reference outlives the call.
  // When the list is present the reference points into v instead and is good only as long as v is.
  static const std::vector<T> kEmpty;
  return v ? *v : kEmpty;
}
template <typename T>
const std::vector<T>& Items(const std::vector<T>& v) {
  return v;
}

// Fills `out` with one converted element per input element, stopping at the
// first error.
template <typename In, typename Out, typename Fn>
base::Status ConvertEach(const std::vector<In>& in, std::vector<Out>* out, Scope* s, Fn fn) {
  // Drops whatever the output held and sizes it before the loop, so the element pointers passed to
  // fn stay valid. Elements start from defaults, which is why policies converted inside a list end
  // up with blank type metadata.
  out->assign(in.size(), Out{});
  for (size_t i = 0; i < in.size(); ++i) UNICORV_RETURN_IF_ERROR(fn(in[i], &(*out)[i], s));
  return base::OkStatus();
}
// Chosen by the output's type: a pointer to an optional list lands here, a pointer to a plain
// vector in the overload above.
template <typename In, typename Out, typename Fn>
base::Status ConvertEach(const std::vector<In>& in, std::optional<std::vector<Out>>* out, Scope* s, Fn fn) {
  // An empty list is written like an absent one; keep the absent form.
  if (in.empty()) {
    // Clears any list left in a reused output.
    out->reset();
    return base::OkStatus();
  }
  // The optional must hold a vector before it is dereferenced below. The inner call passes a plain
  // vector pointer, so it reaches the other overload and does not recurse.
  out->emplace();
  return ConvertEach(in, &**out, s, fn);
}

// One template serves both directions because the two records name their members alike. Values are
// copied as they are; no protocol is defaulted here.
template <typename In, typename Out>
void ConvertPort(const In& in, Out* out) {
  out->Protocol = in.Protocol;
  out->Port = in.Port;
}

// A member added to both peer records needs a line here too, or it is lost without any error.
template <typename In, typename Out>
void ConvertPeer(const In& in, Out* out) {
  out->PodSelector = in.PodSelector;
  out->NamespaceSelector = in.NamespaceSelector;
}

}  // namespace

// The unqualified record is the networking one, found in the enclosing namespace. The scope is
// unused but keeps the signature that ConvertEach and Add expect.
base::Status Convert_v1_NetworkPolicyPort_To_extensions_NetworkPolicyPort(const NetworkPolicyPort& in,
                                                                          ext::NetworkPolicyPort* out, Scope*) {
  ConvertPort(in, out);
  return base::OkStatus();
}
base::Status Convert_extensions_NetworkPolicyPort_To_v1_NetworkPolicyPort(const ext::NetworkPolicyPort& in,
                                                                          NetworkPolicyPort* out, Scope*) {
  ConvertPort(in, out);
  return base::OkStatus();
}

base::Status Convert_v1_NetworkPolicyPeer_To_extensions_NetworkPolicyPeer(const NetworkPolicyPeer& in,
                                                                          ext::NetworkPolicyPeer* out, Scope*) {
  ConvertPeer(in, out);
  return base::OkStatus();
}
base::Status Convert_extensions_NetworkPolicyPeer_To_v1_NetworkPolicyPeer(const ext::NetworkPolicyPeer& in,
                                                                          NetworkPolicyPeer* out, Scope*) {
  ConvertPeer(in, out);
  return base::OkStatus();
}

base::Status Convert_v1_NetworkPolicyIngressRule_To_extensions_NetworkPolicyIngressRule(
    const NetworkPolicyIngressRule& in, ext::NetworkPolicyIngressRule* out, Scope* s) {
  // For example, a rule with absent Ports and one peer gives an empty extensions Ports and a From
  // of size 1; converted back, Ports is absent again and From still has its one peer.
  UNICORV_RETURN_IF_ERROR(
      ConvertEach(Items(in.Ports), &out->Ports, s, Convert_v1_NetworkPolicyPort_To_extensions_NetworkPolicyPort));
  return ConvertEach(Items(in.From), &out->From, s, Convert_v1_NetworkPolicyPeer_To_extensions_NetworkPolicyPeer);
}
base::Status Convert_extensions_NetworkPolicyIngressRule_To_v1_NetworkPolicyIngressRule(
    const ext::NetworkPolicyIngressRule& in, NetworkPolicyIngressRule* out, Scope* s) {
  // The extensions lists are plain vectors and need no Items call; the optional outputs select the
  // overload that turns empty into absent.
  UNICORV_RETURN_IF_ERROR(
      ConvertEach(in.Ports, &out->Ports, s, Convert_extensions_NetworkPolicyPort_To_v1_NetworkPolicyPort));
  return ConvertEach(in.From, &out->From, s, Convert_extensions_NetworkPolicyPeer_To_v1_NetworkPolicyPeer);
}

base::Status Convert_v1_NetworkPolicySpec_To_extensions_NetworkPolicySpec(const NetworkPolicySpec& in,
                                                                          ext::NetworkPolicySpec* out, Scope* s) {
  out->PodSelector = in.PodSelector;
  // An absent Ingress and a present but empty one both arrive as an empty extensions list, so the
  // difference is gone after this step.
  return ConvertEach(Items(in.Ingress), &out->Ingress, s,
                     Convert_v1_NetworkPolicyIngressRule_To_extensions_NetworkPolicyIngressRule);
}
base::Status Convert_extensions_NetworkPolicySpec_To_v1_NetworkPolicySpec(const ext::NetworkPolicySpec& in,
                                                                          NetworkPolicySpec* out, Scope* s) {
  out->PodSelector = in.PodSelector;
  return ConvertEach(in.Ingress, &out->Ingress, s,
                     Convert_extensions_NetworkPolicyIngressRule_To_v1_NetworkPolicyIngressRule);
}

base::Status Convert_v1_NetworkPolicy_To_extensions_NetworkPolicy(const NetworkPolicy& in,
                                                                  ext::NetworkPolicy* out, Scope* s) {
  out->ObjectMeta = in.ObjectMeta;
  return Convert_v1_NetworkPolicySpec_To_extensions_NetworkPolicySpec(in.Spec, &out->Spec, s);
}
base::Status Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(const ext::NetworkPolicy& in,
                                                                  NetworkPolicy* out, Scope* s) {
  out->ObjectMeta = in.ObjectMeta;
  return Convert_extensions_NetworkPolicySpec_To_v1_NetworkPolicySpec(in.Spec, &out->Spec, s);
}

base::Status Convert_v1_NetworkPolicyList_To_extensions_NetworkPolicyList(const NetworkPolicyList& in,
                                                                          ext::NetworkPolicyList* out, Scope* s) {
  out->ListMeta = in.ListMeta;
  // Items is a plain vector in the output, so an empty list stays an empty list.
  return ConvertEach(in.Items, &out->Items, s, Convert_v1_NetworkPolicy_To_extensions_NetworkPolicy);
}
base::Status Convert_extensions_NetworkPolicyList_To_v1_NetworkPolicyList(const ext::NetworkPolicyList& in,
                                                                          NetworkPolicyList* out, Scope* s) {
  out->ListMeta = in.ListMeta;
  // Items is a plain list on both sides.
  out->Items.assign(in.Items.size(), NetworkPolicy{});
  for (size_t i = 0; i < in.Items.size(); ++i) {
    UNICORV_RETURN_IF_ERROR(Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy(in.Items[i], &out->Items[i], s));
  }
  return base::OkStatus();
}

namespace {
// Adapts a pointer-style conversion to the reference-style callback that the scheme takes. In and
// Out are deduced from the function itself, so the registered pair always matches its signature,
// and the lambda holds its own copy of the function pointer.
template <typename In, typename Out>
void Add(machinery::runtime::Scheme* scheme, base::Status (*fn)(const In&, Out*, Scope*)) {
  scheme->AddConversionFunc<In, Out>([fn](const In& in, Out& out, Scope& s) { return fn(in, &out, &s); });
}
}  // namespace

base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme) {
  // The nested types are registered as well, so they can be converted on their own. The outer
  // functions call the inner ones directly rather than through the scheme, so registering a
  // different port conversion would not change how a whole policy is converted.
  Add(scheme, Convert_v1_NetworkPolicy_To_extensions_NetworkPolicy);
  Add(scheme, Convert_extensions_NetworkPolicy_To_v1_NetworkPolicy);
  Add(scheme, Convert_v1_NetworkPolicyIngressRule_To_extensions_NetworkPolicyIngressRule);
  Add(scheme, Convert_extensions_NetworkPolicyIngressRule_To_v1_NetworkPolicyIngressRule);
  Add(scheme, Convert_v1_NetworkPolicyList_To_extensions_NetworkPolicyList);
  Add(scheme, Convert_extensions_NetworkPolicyList_To_v1_NetworkPolicyList);
  Add(scheme, Convert_v1_NetworkPolicyPeer_To_extensions_NetworkPolicyPeer);
  Add(scheme, Convert_extensions_NetworkPolicyPeer_To_v1_NetworkPolicyPeer);
  Add(scheme, Convert_v1_NetworkPolicyPort_To_extensions_NetworkPolicyPort);
  Add(scheme, Convert_extensions_NetworkPolicyPort_To_v1_NetworkPolicyPort);
  Add(scheme, Convert_v1_NetworkPolicySpec_To_extensions_NetworkPolicySpec);
  Add(scheme, Convert_extensions_NetworkPolicySpec_To_v1_NetworkPolicySpec);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::apis::networking::v1
