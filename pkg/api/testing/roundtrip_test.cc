// Every kind registered in every scheme, filled so that each member holds a
// non-zero value, survives JSON, protobuf, deep copy and equality, and
// conversion from its internal form to each of its versions and back. A
// failure names the scheme, the kind and the path of the member that
// changed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/apis/meta/v1alpha1/types.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/leaves/leaves.h"
#include "machinery/reflect/proto.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"
#include "machinery/testing/fill/fill.h"
#include "metrics/pkg/apis/custom_metrics/types.h"
#include "metrics/pkg/apis/custom_metrics/v1alpha1/register.h"
#include "metrics/pkg/apis/metrics/types.h"
#include "metrics/pkg/apis/metrics/v1alpha1/register.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/abac/latest/latest.h"
#include "pkg/apis/admission/install/install.h"
#include "pkg/apis/admissionregistration/install/install.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/authentication/types.h"
#include "pkg/apis/authentication/v1/register.h"
#include "pkg/apis/authentication/v1beta1/register.h"
#include "pkg/apis/authorization/install/install.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/certificates/install/install.h"
#include "pkg/apis/componentconfig/install/install.h"
#include "pkg/apis/componentconfig/values.h"
#include "pkg/apis/extensions/install/install.h"
#include "pkg/apis/imagepolicy/install/install.h"
#include "pkg/apis/networking/install/install.h"
#include "pkg/apis/policy/install/install.h"
#include "pkg/apis/rbac/install/install.h"
#include "pkg/apis/settings/install/install.h"
#include "pkg/apis/storage/install/install.h"

namespace unicorv::pkg::api::testing {
namespace {

namespace reflect = machinery::reflect;
namespace runtime = machinery::runtime;
namespace metav1 = machinery::apis::meta::v1;
using machinery::testing::fill::ClearWhere;
using machinery::testing::fill::Filler;
using machinery::testing::fill::FirstDifference;
using reflect::TypeInfo;
using reflect::TypeOf;

// Does not own its scheme; the schemes listed below live until the process ends.
struct NamedScheme {
  std::string name;
  const runtime::Scheme* scheme;
};

// The process-wide schemes with everything installed, and one for the
// groups that only clients register.
const std::vector<NamedScheme>& Schemes() {
  // The lambda runs once, on the first call, and its result is never freed. The installs must
  // finish before any caller reads the schemes, since later calls return the same list without
  // installing again.
  static const auto* all = [] {
    api::install::InstallDefault();
    apis::admission::install::InstallDefault();
    apis::admissionregistration::install::InstallDefault();
    apis::apps::install::InstallDefault();
    apis::authorization::install::InstallDefault();
    apis::autoscaling::install::InstallDefault();
    apis::batch::install::InstallDefault();
    apis::certificates::install::InstallDefault();
    apis::componentconfig::install::InstallDefault();
    apis::extensions::install::InstallDefault();
    apis::imagepolicy::install::InstallDefault();
    apis::networking::install::InstallDefault();
    apis::policy::install::InstallDefault();
    apis::rbac::install::InstallDefault();
    apis::settings::install::InstallDefault();
    apis::storage::install::InstallDefault();
    auto* clients = new runtime::Scheme();
    for (auto add : {apis::authentication::AddToScheme, apis::authentication::v1::AddToScheme,
                     apis::authentication::v1beta1::AddToScheme, metrics::pkg::apis::metrics::AddToScheme,
                     metrics::pkg::apis::metrics::v1alpha1::AddToScheme,
                     metrics::pkg::apis::custom_metrics::AddToScheme,
                     metrics::pkg::apis::custom_metrics::v1alpha1::AddToScheme}) {
      // A failed registration is reported but does not stop the loop, so the tests still run over
      // the kinds that did register.
      base::Status st = add(clients);
      EXPECT_TRUE(st.ok()) << st.message();
    }
    return new std::vector<NamedScheme>{{"core", &api::Scheme()},
                                        {"abac", &apis::abac::latest::Scheme()},
                                        {"meta", &machinery::apis::meta::internalversion::Scheme()},
                                        {"clients", clients}};
  }();
  return *all;
}

// Values whose members must agree with each other, or whose text has a form.
Filler NewFiller(uint64_t seed) {
  Filler f(seed);
  // Samples are JSON texts, not raw values: a string keeps its quotes inside the raw literal,
  // while the 7 below is a bare number and so picks the integer form.
  f.Sample(TypeOf<machinery::api::resource::Quantity>(), R"("250m")");
  f.Sample(TypeOf<machinery::util::intstr::IntOrString>(), "7");
  f.Sample(TypeOf<machinery::labels::Selector>(), R"("a=b")");
  f.Sample(TypeOf<machinery::fields::Selector>(), R"("a=b")");
  f.Sample(TypeOf<metav1::Time>(), R"("2017-03-04T05:06:07Z")");
  f.Sample(TypeOf<metav1::MicroTime>(), R"("2017-03-04T05:06:07.123456Z")");
  f.Sample(TypeOf<metav1::Duration>(), R"("1m30s")");
  f.Sample(TypeOf<metav1::GroupVersion>(), R"("g/v1")");
  f.Sample(TypeOf<metav1::Verbs>(), R"(["get"])");
  // Mixes a number and a string in one array, since a cell may hold JSON of differing shapes.
  f.Sample(TypeOf<machinery::apis::meta::v1alpha1::Cell>(), R"({"a":[1,"b"]})");
  f.Sample(TypeOf<runtime::RawExtension>(), R"({"a":1})");
  f.Sample(TypeOf<apis::componentconfig::Duration>(), R"("1m30s")");
  f.Sample(TypeOf<apis::componentconfig::ProxyMode>(), R"("iptables")");
  f.Sample(TypeOf<apis::componentconfig::ConfigurationMap>(), R"({"a":"b"})");
  // An embedded object slot is filled by decoding, never by hand.
  f.Skip(TypeOf<runtime::Object>());
  // Selector operators are a closed set.
  f.FixUp<metav1::LabelSelectorRequirement>([](metav1::LabelSelectorRequirement* r) { r->Operator = "In"; });
  // Defaults give every limit a request (init containers read back from
  // their annotations are defaulted).
  f.FixUp<api::ResourceRequirements>([](api::ResourceRequirements* r) { r->Requests = r->Limits; });
  return f;
}

// Kinds whose values have no protobuf form (table cells are any JSON).
bool JsonOnly(const TypeInfo* t) {
  // Matches on the type's name alone, so a type called Table in another scheme would skip the
  // protobuf step too.
  static const std::set<std::string> kinds = {"Table"};
  return kinds.count(t->name) > 0;
}

// One registered kind. Name() joins the parts for traces and sorting: scheme s, group g, version
// v1 and kind K give "s g/v1.K".
struct Entry {
  std::string scheme;
  runtime::GroupVersionKind gvk;
  const TypeInfo* type;
  std::string Name() const { return scheme + " " + gvk.Group + "/" + gvk.Version + "." + gvk.Kind; }
};

// Flattens the schemes into one list. A type registered under several versions appears once for
// each of them; the caller removes such repeats.
std::vector<Entry> AllKinds() {
  std::vector<Entry> out;
  for (const NamedScheme& s : Schemes()) {
    for (const auto& [gvk, t] : s.scheme->AllKnownTypes()) out.push_back({s.name, gvk, t});
  }
  // Sorting fixes the run order, and with it which entry stands for a type that is registered more
  // than once.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name() < b.Name(); });
  return out;
}

// One value of a type, owned.
struct Value {
  const TypeInfo* t;
  void* v;
  // Allocates through the type's own make, and the destructor frees through the matching destroy,
  // so the test can hold a value whose C++ type it does not know.
  explicit Value(const TypeInfo* type) : t(type), v(type->make()) {}
  // A copied holder would destroy the same pointer twice; contents are copied with the type's copy
  // function instead.
  Value(const Value&) = delete;
  ~Value() { t->destroy(v); }
};

TEST(RoundTrip, EveryKindThroughJsonProtobufCopyAndEquality) {
  std::set<const TypeInfo*> seen;
  size_t kinds = 0;
  for (const Entry& k : AllKinds()) {
    // Many records are shared between the internal form and a version. Comparing TypeInfo pointers
    // tests each such record once, under the first name in sorted order.
    if (!seen.insert(k.type).second) continue;
    ++kinds;
    SCOPED_TRACE(k.Name());
    Value a(k.type);
    // The seed is fixed, so a failure repeats with the same values on the next run.
    base::Status st = NewFiller(1).Fill(k.type, a.v);
    if (!st.ok()) {
      ADD_FAILURE() << "filling: " << st.message();
      continue;
    }

    Value copy(k.type);
    k.type->copy(a.v, copy.v);
    EXPECT_EQ(FirstDifference(k.type, a.v, copy.v), "") << "deep copy";
    EXPECT_TRUE(k.type->equal(a.v, copy.v)) << "equality of a copy";
    // Equality sees every member: clearing any one makes the values differ.
    for (const reflect::Field& f : k.type->record->fields) {
      // Starts from a fresh copy for each field, so exactly one member differs from the original
      // when equality is asked.
      Value b(k.type);
      k.type->copy(a.v, b.v);
      f.type()->reset(f.Get(b.v));
      // Resetting a member that was never filled changes nothing, so equality would rightly hold;
      // this moves on to the next field, not the next kind.
      if (FirstDifference(k.type, a.v, b.v).empty()) continue;  // a member with nothing to hold
      EXPECT_FALSE(k.type->equal(a.v, b.v)) << "equality misses ." << f.name;
    }

    std::string json;
    st = reflect::EncodeJson(k.type, a.v, &json);
    if (!st.ok()) {
      ADD_FAILURE() << "JSON encoding: " << st.message();
      continue;
    }
    // Decodes into a new value, so a member missing from the text shows up as a difference and not
    // as a leftover.
    Value from_json(k.type);
    st = reflect::DecodeJson(json, k.type, from_json.v);
    if (!st.ok()) {
      ADD_FAILURE() << "JSON decoding: " << st.message() << "\n" << json;
      continue;
    }
    // The expected result is the original minus the members that JSON skips, since those cannot
    // come back from the text.
    Value want(k.type);
    k.type->copy(a.v, want.v);
    ClearWhere(k.type, want.v, [](const reflect::Field& f) { return f.skip_json(); });
    EXPECT_EQ(FirstDifference(k.type, want.v, from_json.v), "") << "JSON: " << json;

    // Comes after the JSON checks, so such a kind loses only the protobuf part.
    if (JsonOnly(k.type)) continue;
    std::string proto;
    reflect::EncodeProto(k.type, a.v, &proto);
    Value from_proto(k.type);
    st = reflect::DecodeProto(proto, k.type, from_proto.v);
    if (!st.ok()) {
      ADD_FAILURE() << "protobuf decoding: " << st.message();
      continue;
    }
    // Copies the original again to restore the members cleared for JSON; some of them may have a
    // protobuf number.
    k.type->copy(a.v, want.v);
    // A negative number marks a member that protobuf does not carry.
    ClearWhere(k.type, want.v, [](const reflect::Field& f) { return f.proto_number < 0; });
    EXPECT_EQ(FirstDifference(k.type, want.v, from_proto.v), "") << "protobuf";
  }
  // Fails if the schemes came up empty, where the loop would otherwise pass without testing
  // anything.
  EXPECT_GT(kinds, 0u);
}

// Versions that are only ever read: the first policy file format converts
// to the internal form, never back.
bool ReadOnly(const std::string& scheme, const runtime::GroupVersionKind& gvk) {
  // Both parts are needed: a v0 in another scheme is still tested in both directions.
  return scheme == "abac" && gvk.Version == "v0";
}

// The type headers are the scheme's to set; conversions leave them alone,
// at every depth.
void ClearTypeMeta(const TypeInfo* t, void* v) {
  // There are two TypeMeta types, one in metav1 and one in runtime, and a value may hold either.
  ClearWhere(t, v, [](const reflect::Field& f) {
    return f.type() == TypeOf<metav1::TypeMeta>() || f.type() == TypeOf<runtime::TypeMeta>();
  });
}

// Pairs each internal kind with every other version of the same group and kind in its scheme. A
// kind with two such versions gives two pairs, each filled, converted out, converted back and
// compared on its own.
TEST(RoundTrip, EveryInternalKindThroughEachVersionAndBack) {
  size_t pairs = 0;
  for (const NamedScheme& s : Schemes()) {
    const auto& known = s.scheme->AllKnownTypes();
    for (const auto& [gvk, internal] : known) {
      if (gvk.Version != runtime::kAPIVersionInternal) continue;
      for (const auto& [vgvk, versioned] : known) {
        // Skips the internal entry itself and entries of another group or kind, leaving only true
        // versions of this kind.
        if (vgvk.Version == runtime::kAPIVersionInternal || vgvk.Group != gvk.Group || vgvk.Kind != gvk.Kind) continue;
        if (ReadOnly(s.name, vgvk)) continue;
        ++pairs;
        Entry k{s.name, vgvk, versioned};
        SCOPED_TRACE(k.Name());
        Value a(internal);
        base::Status st = NewFiller(2).Fill(internal, a.v);
        if (!st.ok()) {
          ADD_FAILURE() << "filling: " << st.message();
          continue;
        }
        // Must happen before converting: conversion does not carry the headers, so a filled one
        // would be lost on the way and reported as a difference.
        ClearTypeMeta(internal, a.v);
        Value out(versioned);
        st = s.scheme->ConvertValues(internal, a.v, versioned, out.v, nullptr);
        if (!st.ok()) {
          ADD_FAILURE() << "to the version: " << st.message();
          continue;
        }
        // A separate value, so the comparison sees only what survived both conversions.
        Value back(internal);
        st = s.scheme->ConvertValues(versioned, out.v, internal, back.v, nullptr);
        if (!st.ok()) {
          ADD_FAILURE() << "back: " << st.message();
          continue;
        }
        // An empty path means no difference; otherwise the failure text holds the path of the
        // member that changed.
        EXPECT_EQ(FirstDifference(internal, a.v, back.v), "");
      }
    }
  }
  // Guards against a filter or a missing install that leaves no pair to test.
  EXPECT_GT(pairs, 0u);
}

}  // namespace
}  // namespace unicorv::pkg::api::testing
