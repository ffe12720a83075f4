// A small resource for the tests of the generic registry: Widget records,
// their list, a scheme that knows them and a strategy whose choices a test
// sets. Nothing here is used outside tests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/scheme.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::generic::testing {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::server::registry::rest;

struct Widget {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::string Color;
  std::string Status;  // kept from the stored object on update
  bool operator==(const Widget&) const = default;
};
UNICORV_DECLARE_RECORD(Widget);

struct WidgetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Widget> Items;
  bool operator==(const WidgetList&) const = default;
};
UNICORV_DECLARE_RECORD(WidgetList);

inline constexpr char kGroup[] = "testing.unicorv.io";
inline constexpr char kResource[] = "widgets";

// Knows Widget and WidgetList in kGroup/v1 (and as the internal version).
const runtime::Scheme& Scheme();
// Widgets as JSON labelled kGroup/v1, decoded without conversion.
std::shared_ptr<const runtime::Codec> Codec();

runtime::ObjectPtr NewWidget(std::string ns, std::string name, std::string color = "red");
// The Widget record of an object (REQUIRES it is one).
Widget& AsWidget(const runtime::ObjectPtr& obj);

// The strategy of every role, with the choices in public members. Validation
// refuses the color "invalid".
class WidgetStrategy : public rest::SchemeTyper,
                       public rest::SimpleNameGenerator,
                       public rest::RESTCreateStrategy,
                       public rest::RESTUpdateStrategy,
                       public rest::RESTDeleteStrategy,
                       public rest::RESTExportStrategy {
 public:
  WidgetStrategy() : rest::SchemeTyper(&Scheme()) {}

  bool NamespaceScoped() const override { return namespaced; }
  void PrepareForCreate(const rest::Context&, runtime::Object& obj) const override;
  rest::FieldErrorList Validate(const rest::Context&, runtime::Object& obj) const override;
  void Canonicalize(runtime::Object&) const override {}
  bool AllowCreateOnUpdate() const override { return allow_create_on_update; }
  bool AllowUnconditionalUpdate() const override { return allow_unconditional_update; }
  void PrepareForUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const override;
  rest::FieldErrorList ValidateUpdate(const rest::Context& ctx, runtime::Object& obj,
                                      runtime::Object& old) const override;
  rest::Error Export(const rest::Context&, runtime::Object& obj, bool exact) const override;

  bool namespaced = true;
  bool allow_create_on_update = false;
  bool allow_unconditional_update = true;
};

// Deletion is graceful with `default_grace` seconds unless the options say.
class GracefulWidgetStrategy : public WidgetStrategy, public rest::RESTGracefulDeleteStrategy {
 public:
  bool CheckGracefulDelete(const rest::Context&, runtime::Object&, metav1::DeleteOptions* options) const override;
  int64_t default_grace = 30;
};

// Dependents are orphaned unless the request says otherwise.
class OrphaningWidgetStrategy : public WidgetStrategy, public rest::GarbageCollectionDeleteStrategy {
 public:
  rest::GarbageCollectionPolicy DefaultGarbageCollectionPolicy() const override { return rest::kOrphanDependents; }
};

}  // namespace unicorv::server::registry::generic::testing
