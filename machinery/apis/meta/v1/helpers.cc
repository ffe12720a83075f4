/*
 * Converts a LabelSelector record into a parsed selector, a plain label map or display text, and
 * selector text back into a record. The conversions visit their conditions in order and stop at
 * the first one the target form cannot express. FormatLabelSelector builds on
 * LabelSelectorAsSelector, so whatever fails to convert there prints as an error mark. The
 * functions keep no state between calls.
 */
#include "machinery/apis/meta/v1/helpers.h"

#include <algorithm>

#include "fmt/format.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

std::string Q(std::string_view s) { return util::validation::field::Quote(s); }

}  // namespace

base::Result<labels::Selector> LabelSelectorAsSelector(const LabelSelector* ps) {
  if (ps == nullptr) return labels::Selector::Nothing();
  if (ps->MatchLabels.empty() && ps->MatchExpressions.empty()) return labels::Selector::Everything();
  labels::Requirements reqs;
  // Each pair becomes an equality with one value: {"a": "1"} requires label a to be 1. The first
  // requirement that NewRequirement refuses ends the conversion.
  for (const auto& [k, v] : ps->MatchLabels) {
    UNICORV_ASSIGN_OR_RETURN(labels::Requirement r, labels::NewRequirement(k, labels::kEquals, {v}));
    reqs.push_back(std::move(r));
  }
  for (const auto& expr : ps->MatchExpressions) {
    labels::Operator op;
    if (expr.Operator == kLabelSelectorOpIn) {
      op = labels::kIn;
    } else if (expr.Operator == kLabelSelectorOpNotIn) {
      op = labels::kNotIn;
    } else if (expr.Operator == kLabelSelectorOpExists) {
      op = labels::kExists;
    } else if (expr.Operator == kLabelSelectorOpDoesNotExist) {
      op = labels::kDoesNotExist;
    } else {
      // An operator outside the four wire names fails the whole selector; dropping the condition
      // instead would make it match more objects.
      return base::InvalidArgument(fmt::format("{} is not a valid pod selector operator", Q(expr.Operator)));
    }
    UNICORV_ASSIGN_OR_RETURN(labels::Requirement r, labels::NewRequirement(expr.Key, op, expr.Values));
    reqs.push_back(std::move(r));
  }
  return labels::Selector().Add(reqs);
}

LabelMapResult LabelSelectorAsMap(const LabelSelector* ps) {
  LabelMapResult out;
  if (ps == nullptr) return out;
  // From here on the map is present, even when it has no entries, which tells an empty selector
  // from an absent one.
  out.map = ps->MatchLabels;
  for (const auto& expr : ps->MatchExpressions) {
    if (expr.Operator == kLabelSelectorOpIn) {
      // Only In with exactly one value says the same as an equality. Its value replaces a
      // matchLabels entry of the same key: a=1 with a In {2} gives a=2.
      if (expr.Values.size() != 1) {
        out.status = base::InvalidArgument(fmt::format(
            "operator {} without a single value cannot be converted into the old label selector format",
            Q(expr.Operator)));
        return out;
      }
      (*out.map)[expr.Key] = expr.Values[0];
    } else if (expr.Operator == kLabelSelectorOpNotIn || expr.Operator == kLabelSelectorOpExists ||
               expr.Operator == kLabelSelectorOpDoesNotExist) {
      // The map keeps the entries gathered before this expression, and the caller gets them beside
      // the error.
      out.status = base::InvalidArgument(
          fmt::format("operator {} cannot be converted into the old label selector format", Q(expr.Operator)));
      return out;
    } else {
      out.status = base::InvalidArgument(fmt::format("{} is not a valid selector operator", Q(expr.Operator)));
      return out;
    }
  }
  return out;
}

base::Result<LabelSelector> ParseToLabelSelector(std::string_view selector) {
  auto reqs = labels::ParseToRequirements(selector);
  if (!reqs.ok()) {
    return base::InvalidArgument(fmt::format("couldn't parse the selector string \"{}\": {}", selector,
                                             reqs.status().message()));
  }
  LabelSelector out;
  for (const labels::Requirement& r : *reqs) {
    const labels::Operator& op = r.GetOperator();
    // Both spellings of equality, a=1 and a==1, land in matchLabels; the other operators become
    // expressions.
    if (op == labels::kEquals || op == labels::kDoubleEquals) {
      if (r.Values().size() != 1) return base::InvalidArgument("equals operator must have exactly one value");
      out.MatchLabels[r.Key()] = r.Values()[0];
      continue;
    }
    std::string wire_op;
    if (op == labels::kIn) {
      wire_op = kLabelSelectorOpIn;
    } else if (op == labels::kNotIn) {
      wire_op = kLabelSelectorOpNotIn;
    } else if (op == labels::kExists) {
      wire_op = kLabelSelectorOpExists;
    } else if (op == labels::kDoesNotExist) {
      wire_op = kLabelSelectorOpDoesNotExist;
    } else if (op == labels::kGreaterThan || op == labels::kLessThan) {
      return base::InvalidArgument(fmt::format("{} isn't supported in label selectors", Q(op)));
    } else {
      // The text form's "!=" ends here too, since none of the branches above takes it.
      return base::InvalidArgument(fmt::format("{} is not a valid label selector operator", Q(op)));
    }
    // Sorts a copy, so the order in the text does not show in the record: b in (y,x) gives x, y.
    std::vector<std::string> values = r.Values();
    std::sort(values.begin(), values.end());
    out.MatchExpressions.push_back({r.Key(), wire_op, std::move(values)});
  }
  return out;
}

std::string FormatLabelSelector(const LabelSelector* ps) {
  // The absent selector matches nothing, but prints as having no conditions.
  if (ps == nullptr) return "<none>";
  auto sel = LabelSelectorAsSelector(ps);
  if (!sel.ok()) return "<error>";
  std::string s = sel->String();
  // A selector without conditions has an empty text, so it prints just as the absent one does,
  // though it matches everything.
  return s.empty() ? "<none>" : s;
}

std::vector<std::string> ExtractGroupVersions(const APIGroupList& l) {
  std::vector<std::string> out;
  for (const auto& g : l.Groups) {
    for (const auto& v : g.Versions) out.push_back(v.GroupVersion);
  }
  return out;
}

}  // namespace unicorv::machinery::apis::meta::v1
