/*
 * Gives the v1alpha1 records their field names, registers them and converts between them and the
 * internal form. The two forms differ only in the inline configuration, which is raw JSON here and
 * an optional Unknown there. The conversions of the top record copy TypeMeta and pass the plugins
 * one by one to the Convert pair. AddToScheme runs both registration steps through the shared
 * builder.
 */
#include "server/apis/apiserver/v1alpha1/types.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::server::apis::apiserver::v1alpha1 {

namespace runtime = machinery::runtime;

UNICORV_RECORD(AdmissionPluginConfiguration,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Path, "path"),
    UNICORV_FIELD(Configuration, "configuration"))
UNICORV_RECORD(AdmissionConfiguration,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Plugins, "plugins"))

base::Status Convert(const AdmissionPluginConfiguration& in, apiserver::AdmissionPluginConfiguration& out) {
  out.Name = in.Name;
  out.Path = in.Path;
  // Cleared first, so that an output record used before does not keep an old configuration when
  // the input has none.
  out.Configuration.reset();
  const std::string& raw = in.Configuration.Raw.data;
  // The comparison is with the exact bytes: {"a":1} becomes an Unknown holding those bytes, while
  // empty text and null leave the field absent.
  if (!raw.empty() && raw != "null") {
    runtime::Unknown u;
    u.Raw = in.Configuration.Raw;
    u.ContentType = runtime::kContentTypeJSON;
    out.Configuration = std::move(u);
  }
  return base::OkStatus();
}

base::Status Convert(const apiserver::AdmissionPluginConfiguration& in, AdmissionPluginConfiguration& out) {
  out.Name = in.Name;
  out.Path = in.Path;
  out.Configuration = {};
  // Only the bytes are carried over, not the content type. An absent configuration leaves Raw
  // empty, so a v1alpha1 null that went to the internal form and back comes out as empty.
  if (in.Configuration) out.Configuration.Raw = in.Configuration->Raw;
  return base::OkStatus();
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<AdmissionConfiguration>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status AddConversionFuncs(runtime::Scheme* s) {
  s->AddConversionFunc<AdmissionPluginConfiguration, apiserver::AdmissionPluginConfiguration>(
      [](const AdmissionPluginConfiguration& in, apiserver::AdmissionPluginConfiguration& out,
         machinery::conversion::Scope&) { return Convert(in, out); });
  s->AddConversionFunc<apiserver::AdmissionPluginConfiguration, AdmissionPluginConfiguration>(
      [](const apiserver::AdmissionPluginConfiguration& in, AdmissionPluginConfiguration& out,
         machinery::conversion::Scope&) { return Convert(in, out); });
  s->AddConversionFunc<AdmissionConfiguration, apiserver::AdmissionConfiguration>(
      [](const AdmissionConfiguration& in, apiserver::AdmissionConfiguration& out, machinery::conversion::Scope&) {
        out.TypeMeta = in.TypeMeta;
        // The loop below writes by index, so the entries must exist first; assign also drops
        // whatever plugins the output held before.
        out.Plugins.assign(in.Plugins.size(), {});
        for (size_t i = 0; i < in.Plugins.size(); ++i) UNICORV_RETURN_IF_ERROR(Convert(in.Plugins[i], out.Plugins[i]));
        return base::OkStatus();
      });
  s->AddConversionFunc<apiserver::AdmissionConfiguration, AdmissionConfiguration>(
      [](const apiserver::AdmissionConfiguration& in, AdmissionConfiguration& out, machinery::conversion::Scope&) {
        out.TypeMeta = in.TypeMeta;
        out.Plugins.assign(in.Plugins.size(), {});
        for (size_t i = 0; i < in.Plugins.size(); ++i) UNICORV_RETURN_IF_ERROR(Convert(in.Plugins[i], out.Plugins[i]));
        return base::OkStatus();
      });
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::server::apis::apiserver::v1alpha1
