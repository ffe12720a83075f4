/*
 * Converts list options between their wire form, with selectors as text, and the internal form
 * with parsed selectors, and label selectors to and from plain maps. Parsing can fail only on the
 * way in, so that direction checks both selectors before it copies the plain fields.
 */
#include "fmt/format.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/reflect/json.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::machinery::apis::meta::internalversion {

base::Status Convert_internalversion_ListOptions_To_v1_ListOptions(const ListOptions& in, metav1::ListOptions* out) {
  if (in.FieldSelector) out->FieldSelector = in.FieldSelector->String();
  if (in.LabelSelector) out->LabelSelector = in.LabelSelector->String();
  out->IncludeUninitialized = in.IncludeUninitialized;
  out->ResourceVersion = in.ResourceVersion;
  out->TimeoutSeconds = in.TimeoutSeconds;
  out->Watch = in.Watch;
  return base::OkStatus();
}

base::Status Convert_v1_ListOptions_To_internalversion_ListOptions(const metav1::ListOptions& in, ListOptions* out) {
  UNICORV_ASSIGN_OR_RETURN(fields::Selector fs, fields::ParseSelector(in.FieldSelector));
  out->FieldSelector = std::move(fs);
  // A failure here returns with out->FieldSelector already replaced, so a caller must not use
  // `out` after an error.
  UNICORV_ASSIGN_OR_RETURN(labels::Selector ls, labels::Parse(in.LabelSelector));
  out->LabelSelector = std::move(ls);
  out->IncludeUninitialized = in.IncludeUninitialized;
  out->ResourceVersion = in.ResourceVersion;
  out->TimeoutSeconds = in.TimeoutSeconds;
  out->Watch = in.Watch;
  return base::OkStatus();
}

void Convert_map_to_v1_LabelSelector(const std::optional<std::map<std::string, std::string>>& in,
                                     metav1::LabelSelector* out) {
  if (!in) return;
  *out = metav1::LabelSelector{};
  // The reset above also drops earlier match expressions, so the result holds nothing but the
  // entries of `in`.
  for (const auto& [k, v] : *in) {
    if (!k.empty()) out->MatchLabels[k] = v;
  }
}

util::errors::Error Convert_v1_LabelSelector_to_map(const metav1::LabelSelector* in,
                                                    std::optional<std::map<std::string, std::string>>* out) {
  namespace field = util::validation::field;
  metav1::LabelMapResult r = metav1::LabelSelectorAsMap(in);
  *out = std::move(r.map);
  // A null `in` converts without error and leaves here, which is why the code below may
  // dereference it.
  if (r.status.ok()) return {};
  auto printed = reflect::ToJson(*in);
  // If the selector cannot be printed as JSON, its type name takes the place of the value, so the
  // conversion error is still reported.
  field::Error e = field::Invalid(field::NewPath("labelSelector"),
                                  field::BadValue::Literal(printed.ok() ? *printed : std::string("LabelSelector")),
                                  fmt::format("cannot convert to old selector: {}", r.status.message()));
  return util::errors::Error(std::make_shared<field::FieldError>(std::move(e)));
}

}  // namespace unicorv::machinery::apis::meta::internalversion
