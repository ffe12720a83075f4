/*
 * Looks up and edits the conditions and finalizers of a definition in place. The lookups and edits
 * of single conditions go through one linear search that returns a pointer into the object's own
 * list. That pointer holds only until the list is changed, since an append or a removal can move
 * the elements.
 */
#include "extensions-server/apis/apiextensions/helpers.h"

#include <algorithm>

namespace unicorv::extensions_server::apis::apiextensions {

void SetCRDCondition(CustomResourceDefinition* crd, const CustomResourceDefinitionCondition& c) {
  CustomResourceDefinitionCondition* existing = FindCRDCondition(crd, c.Type);
  if (existing == nullptr) {
    if (!crd->Status.Conditions) crd->Status.Conditions.emplace();
    crd->Status.Conditions->push_back(c);
    return;
  }
  // Writing the same status again keeps the old transition time: "True" set at 10:00 and again at
  // 10:05 still reads 10:00, with the newer reason and message.
  if (existing->Status != c.Status) {
    existing->Status = c.Status;
    existing->LastTransitionTime = c.LastTransitionTime;
  }
  existing->Reason = c.Reason;
  existing->Message = c.Message;
}

void RemoveCRDCondition(CustomResourceDefinition* crd, std::string_view type) {
  std::vector<CustomResourceDefinitionCondition> kept;
  if (crd->Status.Conditions) {
    for (auto& c : *crd->Status.Conditions) {
      if (c.Type != type) kept.push_back(std::move(c));
    }
  }
  // Assigned even when nothing matched, so pointers found earlier must not be used after this
  // call.
  crd->Status.Conditions = std::move(kept);
}

CustomResourceDefinitionCondition* FindCRDCondition(CustomResourceDefinition* crd, std::string_view type) {
  if (!crd->Status.Conditions) return nullptr;
  for (auto& c : *crd->Status.Conditions) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

const CustomResourceDefinitionCondition* FindCRDCondition(const CustomResourceDefinition& crd, std::string_view type) {
  // The cast is sound because the other overload only reads the definition, and the result becomes
  // const again on return.
  return FindCRDCondition(const_cast<CustomResourceDefinition*>(&crd), type);
}

bool IsCRDConditionPresentAndEqual(const CustomResourceDefinition& crd, std::string_view type, std::string_view status) {
  const CustomResourceDefinitionCondition* c = FindCRDCondition(crd, type);
  // A missing condition matches no status, not even "Unknown".
  return c != nullptr && c->Status == status;
}

bool IsCRDConditionTrue(const CustomResourceDefinition& crd, std::string_view type) {
  return IsCRDConditionPresentAndEqual(crd, type, kConditionTrue);
}

bool CRDHasFinalizer(const CustomResourceDefinition& crd, std::string_view name) {
  const auto& f = crd.ObjectMeta.Finalizers;
  return std::find(f.begin(), f.end(), name) != f.end();
}

void CRDRemoveFinalizer(CustomResourceDefinition* crd, std::string_view name) {
  auto& f = crd->ObjectMeta.Finalizers;
  // Removes every occurrence of the name and keeps the order of the rest; a name not in the list
  // changes nothing.
  f.erase(std::remove(f.begin(), f.end(), name), f.end());
}

}  // namespace unicorv::extensions_server::apis::apiextensions
