// The lookups of controllers by a subject's labels that the workload and
// core listers share: every cached controller of the subject's namespace
// whose selector matches the subject, in list order.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>

#include "base/log.h"
#include "client/listers/lister.h"
#include "machinery/apis/meta/v1/helpers.h"

namespace unicorv::client::listers {

// "map[k:v k2:v2]", as error messages print a label map.
std::string LabelMapText(const std::map<std::string, std::string>& m);

inline cache_Error Plain(std::string text) { return cache_Error(base::NotFound(std::move(text))); }

struct SelectingTexts {
  std::string no_labels;   // {} = the subject's name
  std::string none_found;  // {} {} {} = name, namespace, labels
  // "" passes the selector error through; else a prefix for it.
  std::string bad_selector_prefix;
  bool same_namespace_only = false;
  // Log "invalid selector: ..." and go on with the others instead of failing.
  bool skip_bad_selector = false;
};

// T has Spec.Selector as an optional label selector record.
template <typename T, typename Subject>
std::pair<std::vector<Ref<T>>, cache_Error> SelectingLabelSelector(const NamespaceLister<T>& in, const Subject& subject,
                                                                   const SelectingTexts& texts) {
  const auto& meta = subject.ObjectMeta;
  if (meta.Labels.empty()) return {{}, Plain(fmt::format(fmt::runtime(texts.no_labels), meta.Name))};
  auto [all, err] = in.List(Selector::Everything());
  if (err) return {{}, err};
  std::vector<Ref<T>> out;
  for (const auto& c : all) {
    if (texts.same_namespace_only && c->ObjectMeta.Namespace != meta.Namespace) continue;
    const auto& ps = c->Spec.Selector;
    auto sel = machinery::apis::meta::v1::LabelSelectorAsSelector(ps ? &*ps : nullptr);
    if (!sel.ok()) {
      if (texts.skip_bad_selector) {
        base::LogWarning("invalid selector: {}", sel.status().message());
        continue;
      }
      if (texts.bad_selector_prefix.empty()) return {{}, cache_Error(sel.status())};
      return {{}, Plain(texts.bad_selector_prefix + sel.status().message())};
    }
    if (sel->Empty() || !sel->Matches(meta.Labels)) continue;
    out.push_back(c);
  }
  if (out.empty()) {
    return {{}, Plain(fmt::format(fmt::runtime(texts.none_found), meta.Name, meta.Namespace, LabelMapText(meta.Labels)))};
  }
  return {std::move(out), {}};
}

}  // namespace unicorv::client::listers
