/*
 * Connects the v1beta1 signing request kinds to a scheme: their field tables, defaults,
 * conversions to and from the internal form, and the field label that can be selected on.
 * SchemeBuilder collects the registration steps and AddToScheme runs them on a given scheme.
 * Defaulting acts on the v1beta1 objects, so it has to happen before they are converted to the
 * internal form.
 */
#include "pkg/apis/certificates/v1beta1/register.h"

#include "fmt/format.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::certificates::v1beta1 {

namespace runtime = machinery::runtime;

#define F UNICORV_FIELD
#define INL UNICORV_INLINE

UNICORV_RECORD(CertificateSigningRequestSpec, F(Request, "request"), F(Usages, "usages,omitempty"),
    F(Username, "username,omitempty"), F(UID, "uid,omitempty"), F(Groups, "groups,omitempty"),
    F(Extra, "extra,omitempty"))
UNICORV_RECORD(CertificateSigningRequest, INL(TypeMeta), F(ObjectMeta, "metadata,omitempty"),
    F(Spec, "spec,omitempty"), F(Status, "status,omitempty"))
UNICORV_RECORD(CertificateSigningRequestList, INL(TypeMeta), F(ListMeta, "metadata,omitempty"), F(Items, "items"))

std::string String(const ExtraValue& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Hands the raw bytes to the internal package's parser, so both versions accept the same input and
// give the same errors.
base::Result<ParsedCSR> ParseCSR(const CertificateSigningRequest& csr) {
  return certificates::ParseCSRBytes(csr.Spec.Request.data);
}

void SetObjectDefaults_CertificateSigningRequest(CertificateSigningRequest* obj) {
  // Once converted, an absent list and an empty one look the same, so this is the last point where
  // they can be told apart.
  if (!obj->Spec.Usages) obj->Spec.Usages = std::vector<KeyUsage>{"digital signature", "key encipherment"};
}
void SetObjectDefaults_CertificateSigningRequestList(CertificateSigningRequestList* obj) {
  // Defaulting functions are registered by type, so the list needs its own to reach its items.
  for (auto& item : obj->Items) SetObjectDefaults_CertificateSigningRequest(&item);
}

base::Status RegisterDefaults(runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<CertificateSigningRequest>(SetObjectDefaults_CertificateSigningRequest);
  s->AddTypeDefaultingFunc<CertificateSigningRequestList>(SetObjectDefaults_CertificateSigningRequestList);
  return base::OkStatus();
}

base::Status addDefaultingFuncs(runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

base::Result<std::pair<std::string, std::string>> CertificateSigningRequestFieldLabel(std::string_view label,
                                                                                       std::string_view value) {
  // The comparison is exact, and the label and value come back unchanged.
  if (label == "metadata.name") return std::pair<std::string, std::string>(label, value);
  return base::InvalidArgument(fmt::format("field label not supported: {}", label));
}

base::Status AddConversionFuncs(runtime::Scheme* s) {
  s->AddConversionFunc<CertificateSigningRequestSpec, certificates::CertificateSigningRequestSpec>(
      [](const CertificateSigningRequestSpec& in, certificates::CertificateSigningRequestSpec& out,
         machinery::conversion::Scope&) {
        // The values are matched to the members by position. Username and UID are both strings, so
        // swapping them would still compile and mix them up silently.
        out = {in.Request, in.Usages.value_or(std::vector<KeyUsage>{}), in.Username, in.UID, in.Groups, in.Extra};
        return base::OkStatus();
      });
  s->AddConversionFunc<certificates::CertificateSigningRequestSpec, CertificateSigningRequestSpec>(
      [](const certificates::CertificateSigningRequestSpec& in, CertificateSigningRequestSpec& out,
         machinery::conversion::Scope&) {
        // Usages is always set on this side, so an empty internal list becomes a present, empty
        // one. Absent usages converted to internal and back therefore return as empty, and
        // defaulting then leaves them alone.
        out = {in.Request, in.Usages, in.Username, in.UID, in.Groups, in.Extra};
        return base::OkStatus();
      });
  // The label rule is tied to this version and kind; the list kind isn't registered for it.
  s->AddFieldLabelConversionFunc(SchemeGroupVersion().String(), "CertificateSigningRequest",
                                 CertificateSigningRequestFieldLabel);
  return base::OkStatus();
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<CertificateSigningRequest, CertificateSigningRequestList>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // One shared builder, made on first use and kept for the life of the program.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, AddConversionFuncs, addDefaultingFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::certificates::v1beta1
