/*
 * Gives the test resource its serialized form, its scheme and codec, and the strategy methods that
 * prepare, validate, export and delete it. Scheme and codec are built on first use and shared from
 * then on, and the codec's factory points at the scheme. A client cannot set Status through the
 * strategy: preparing a create clears it and preparing an update brings back the stored value.
 */
#include "server/registry/generic/testing/widget.h"

#include "machinery/reflect/type.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::server::registry::generic::testing {

namespace field = ::unicorv::machinery::util::validation::field;

UNICORV_RECORD(Widget, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata,omitempty").Proto(1),
               UNICORV_FIELD(Color, "color,omitempty").Proto(2), UNICORV_FIELD(Status, "status,omitempty").Proto(3))
UNICORV_RECORD(WidgetList, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ListMeta, "metadata,omitempty").Proto(1),
               UNICORV_FIELD(Items, "items").Proto(2))

const runtime::Scheme& Scheme() {
  // Built once and never freed, so pointers to it, such as the codec factory's, stay valid until
  // the process ends.
  static const runtime::Scheme* scheme = [] {
    auto* s = new runtime::Scheme();
    s->AddKnownTypes<Widget, WidgetList>(runtime::GroupVersion(kGroup, "v1"));
    s->AddKnownTypes<Widget, WidgetList>(runtime::GroupVersion(kGroup, runtime::kAPIVersionInternal));
    return s;
  }();
  return *scheme;
}

std::shared_ptr<const runtime::Codec> Codec() {
  static const auto codec = [] {
    static const runtime::serializer::CodecFactory factory(&Scheme());
    auto [info, found] = runtime::SerializerInfoForMediaType(factory.SupportedMediaTypes(),
                                                             runtime::serializer::kContentTypeJSON);
    return std::shared_ptr<const runtime::Codec>(factory.CodecForVersions(
        info.Serializer, factory.UniversalDeserializer(), std::make_shared<runtime::GroupVersion>(kGroup, "v1"),
        nullptr));
  }();
  return codec;
}

runtime::ObjectPtr NewWidget(std::string ns, std::string name, std::string color) {
  Widget w;
  w.ObjectMeta.Namespace = std::move(ns);
  w.ObjectMeta.Name = std::move(name);
  w.Color = std::move(color);
  return runtime::MakeObject(std::move(w));
}

Widget& AsWidget(const runtime::ObjectPtr& obj) { return *obj->As<Widget>(); }

void WidgetStrategy::PrepareForCreate(const rest::Context&, runtime::Object& obj) const {
  obj.As<Widget>()->Status.clear();
}

rest::FieldErrorList WidgetStrategy::Validate(const rest::Context&, runtime::Object& obj) const {
  rest::FieldErrorList errs;
  const Widget* w = obj.As<Widget>();
  // The match is exact, so an empty color or "Invalid" passes.
  if (w->Color == "invalid") errs.push_back(field::Invalid(field::NewPath("color"), w->Color, "not a color"));
  return errs;
}

void WidgetStrategy::PrepareForUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const {
  // With a stored Status of "ready", an update that sends "x" goes on with "ready"; the color and
  // metadata stay as sent.
  obj.As<Widget>()->Status = old.As<Widget>()->Status;
}

rest::FieldErrorList WidgetStrategy::ValidateUpdate(const rest::Context& ctx, runtime::Object& obj,
                                                    runtime::Object&) const {
  // The old object plays no part, so an update obeys the same color rule as a create.
  return Validate(ctx, obj);
}

rest::Error WidgetStrategy::Export(const rest::Context&, runtime::Object& obj, bool exact) const {
  if (!exact) obj.As<Widget>()->Status.clear();
  return {};
}

bool GracefulWidgetStrategy::CheckGracefulDelete(const rest::Context&, runtime::Object&,
                                                 metav1::DeleteOptions* options) const {
  // A period already in the options wins. Otherwise default_grace, 30 unless the test changed it,
  // is written into the options, which is how the caller learns it. Both paths answer true, so the
  // deletion is graceful either way.
  if (options->GracePeriodSeconds) return true;
  options->GracePeriodSeconds = default_grace;
  return true;
}

}  // namespace unicorv::server::registry::generic::testing
