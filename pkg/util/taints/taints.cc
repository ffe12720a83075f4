/*
 * Turns taint text into taints and back. ParseTaint cuts the text at "=" and then at ":", checking
 * the parts before a taint is built. Set runs it on comma-separated pieces until one fails, and
 * String writes the form that Set reads, except for an empty list.
 */
#include "pkg/util/taints/taints.h"

#include <fmt/format.h>

#include "machinery/util/validation/validation.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::taints {
namespace {

using base::strings::Split;

}  // namespace

base::Result<api::Taint> ParseTaint(std::string_view text) {
  namespace validation = machinery::util::validation;
  std::vector<std::string_view> parts = Split(text, '=');
  // "zone/key=:NoExecute" splits into "zone/key" and ":NoExecute", so an empty value still leaves
  // the second part non-empty.
  if (parts.size() != 2 || parts[1].empty() || !validation::IsQualifiedName(parts[0]).empty()) {
    return base::InvalidArgument(fmt::format("invalid taint spec: {}", text));
  }
  std::vector<std::string_view> value_effect = Split(parts[1], ':');
  validation::Messages errs = validation::IsValidLabelValue(value_effect[0]);
  // With a wrong number of parts but a valid value, errs is empty and the message ends in ", ".
  if (value_effect.size() != 2 || !errs.empty()) {
    return base::InvalidArgument(fmt::format("invalid taint spec: {}, {}", text, fmt::join(errs, "; ")));
  }
  std::string_view effect = value_effect[1];
  if (effect != api::kTaintEffectNoSchedule && effect != api::kTaintEffectPreferNoSchedule &&
      effect != api::kTaintEffectNoExecute) {
    return base::InvalidArgument(fmt::format("invalid taint spec: {}, unsupported taint effect", text));
  }
  api::Taint t;
  t.Key = std::string(parts[0]);
  t.Value = std::string(value_effect[0]);
  t.Effect = std::string(effect);
  return t;
}

base::Status TaintsVar::Set(std::string_view value) {
  // Filled apart from the caller's list, so an early return leaves that list as it was.
  std::vector<api::Taint> parsed;
  for (std::string_view piece : Split(value, ',')) {
    UNICORV_ASSIGN_OR_RETURN(api::Taint t, ParseTaint(piece));
    parsed.push_back(std::move(t));
  }
  *target_ = std::move(parsed);
  return base::OkStatus();
}

std::string TaintsVar::String() const {
  if (target_->empty()) return "<nil>";
  std::string out;
  for (const api::Taint& t : *target_) {
    // Each entry holds at least "=" and ":", so out is empty only before the first.
    if (!out.empty()) out += ",";
    out += fmt::format("{}={}:{}", t.Key, t.Value, t.Effect);
  }
  return out;
}

}  // namespace unicorv::pkg::util::taints
