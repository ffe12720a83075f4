/*
 * Describes the internal ListOptions record and fills a scheme with the meta group's kinds and
 * conversions. A private registry, built on first use, runs that registration once and serves both
 * accessors. Query parameters decoded through its codec pass through the conversions registered
 * here, which is where a malformed selector is turned down.
 */
#include "base/log.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1alpha1/types.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/proto_wire.h"

namespace unicorv::machinery {

namespace apis::meta::internalversion {

// The quoted names are those used on the wire, and omitempty drops a member that is unset.
// TypeMeta is inlined, so its fields sit beside the others and not in an object of their own.
UNICORV_RECORD(ListOptions, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(LabelSelector, "labelSelector,omitempty"),
               UNICORV_FIELD(FieldSelector, "fieldSelector,omitempty"),
               UNICORV_FIELD(IncludeUninitialized, "includeUninitialized,omitempty"),
               UNICORV_FIELD(Watch, "watch,omitempty"), UNICORV_FIELD(ResourceVersion, "resourceVersion,omitempty"),
               UNICORV_FIELD(TimeoutSeconds, "timeoutSeconds,omitempty"))

base::Status AddToGroupVersion(runtime::Scheme* scheme) {
  scheme->AddIgnoredConversionType(reflect::TypeOf<metav1::TypeMeta>(), reflect::TypeOf<metav1::TypeMeta>());
  scheme->AddConversionFunc<std::string, labels::Selector>(
      [](const std::string& in, labels::Selector& out, conversion::Scope&) -> base::Status {
        // Parsing goes into a local first; on a bad text the macro returns the error and `out`
        // keeps its value.
        UNICORV_ASSIGN_OR_RETURN(labels::Selector s, labels::Parse(in));
        out = std::move(s);
        return base::OkStatus();
      });
  scheme->AddConversionFunc<labels::Selector, std::string>(
      [](const labels::Selector& in, std::string& out, conversion::Scope&) {
        out = in.String();
        return base::OkStatus();
      });
  scheme->AddConversionFunc<std::string, fields::Selector>(
      [](const std::string& in, fields::Selector& out, conversion::Scope&) -> base::Status {
        UNICORV_ASSIGN_OR_RETURN(fields::Selector s, fields::ParseSelector(in));
        out = std::move(s);
        return base::OkStatus();
      });
  scheme->AddConversionFunc<fields::Selector, std::string>(
      [](const fields::Selector& in, std::string& out, conversion::Scope&) {
        out = in.String();
        return base::OkStatus();
      });
  // The scheme hands over references, while the shared conversion functions take a pointer for the
  // output; these two wrappers only bridge that.
  scheme->AddConversionFunc<ListOptions, metav1::ListOptions>(
      [](const ListOptions& in, metav1::ListOptions& out, conversion::Scope&) {
        return Convert_internalversion_ListOptions_To_v1_ListOptions(in, &out);
      });
  scheme->AddConversionFunc<metav1::ListOptions, ListOptions>(
      [](const metav1::ListOptions& in, ListOptions& out, conversion::Scope&) {
        return Convert_v1_ListOptions_To_internalversion_ListOptions(in, &out);
      });

  // Internal kinds live in the same group as the wire kinds and differ only in version, so Table
  // is found under both "__internal" and "v1alpha1".
  runtime::GroupVersion internal(metav1::kGroupName, runtime::kAPIVersionInternal);
  scheme->AddKnownTypeWithName<ListOptions>(internal.WithKind("ListOptions"));
  scheme->AddKnownTypes<metav1::GetOptions, metav1::ExportOptions, metav1::DeleteOptions>(internal);
  scheme->AddKnownTypes<v1alpha1::Table, v1alpha1::TableOptions, v1alpha1::PartialObjectMetadata,
                        v1alpha1::PartialObjectMetadataList>(internal);
  v1alpha1::AddToScheme(scheme);
  // DeleteOptions is also marked as unversioned, so the scheme reports it as a kind that is not
  // tied to one version.
  scheme->AddUnversionedTypes<metav1::DeleteOptions>(internal);
  metav1::AddToGroupVersion(scheme, metav1::SchemeGroupVersion());
  return base::OkStatus();
}

namespace {
// `params` is built on the address of `scheme`, so the scheme is declared first, to be destroyed
// last, and a Registry must stay where it was made.
struct Registry {
  runtime::Scheme scheme;
  std::unique_ptr<runtime::ParameterCodec> params;
  Registry() {
    // The scheme is still empty at this point; the codec works through its address and so finds
    // the kinds added by the next statement.
    params = runtime::NewParameterCodec(&scheme);
    base::Status st = AddToGroupVersion(&scheme);
    if (!st.ok()) base::LogFatal("{}", st.message());
  }
};
Registry& Private() {
  // The language runs this initialization once, even with several threads calling. The object is
  // never deleted, so references from Scheme() and ParameterCodec() stay good through process
  // exit.
  static Registry* r = new Registry();
  return *r;
}
}  // namespace

const runtime::Scheme& Scheme() { return Private().scheme; }
const runtime::ParameterCodec& ParameterCodec() { return *Private().params; }

}  // namespace apis::meta::internalversion
}  // namespace unicorv::machinery
