/*
 * Decides which of the names a definition requests it may use, given what the other definitions of
 * its group already hold, and records the answer in its status. Informer events put definition
 * names on a queue, and Sync takes each one, computes names and conditions, and writes them only
 * if they changed. A write or a deletion queues the rest of the group, since a name may have been
 * taken or released. Fresh writes go into a mutation cache that is consulted before the informer's
 * copy, so the next decision does not rest on stale names.
 */
#include "extensions-server/controller/status/naming_controller.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/controller/worker.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::extensions_server::controller::status {

namespace cache = ::unicorv::client::tools::cache;
namespace workqueue = ::unicorv::client::util::workqueue;
namespace errors = ::unicorv::machinery::util::errors;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

// Null for a tombstone or an object of another type. The pointer refers into the item's object, so
// the item has to outlive it.
const api::CustomResourceDefinition* AsCRD(const cache::Item& item) {
  const auto* obj = item.object();
  return obj ? obj->As<api::CustomResourceDefinition>() : nullptr;
}

// A name the definition already holds passes first, because the used set includes the definition's
// own names. With "widgets" accepted and requested again, the set contains "widgets" and there is
// still no conflict; another definition asking for it gets AlreadyExists.
Error EqualToAcceptedOrFresh(const std::string& requested, const std::string& accepted,
                             const std::set<std::string>& used) {
  if (requested == accepted) return {};
  if (!used.count(requested)) return {};
  return base::AlreadyExists(base::strings::Quote(requested) + " is already in use");
}

}  // namespace

// The handlers keep a bare pointer to this controller, so it must stay alive as long as the
// informer delivers events.
NamingConditionController::NamingConditionController(std::shared_ptr<cache::SharedIndexInformer> informer,
                                                     CRDLister lister, CRDClient client)
    : informer_(std::move(informer)),
      lister_(std::move(lister)),
      client_(std::move(client)),
      mutation_cache_(cache::NewIntegerResourceVersionMutationCache(informer_->GetStore(), informer_->GetIndexer(),
                                                                     std::chrono::seconds(60), false)),
      queue_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(),
                                                  "CustomResourceDefinition-NamingConditionController")) {
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [this](const cache::Item& obj) {
    if (const auto* crd = AsCRD(obj)) {
      UNICORV_V(4)("Adding {}", crd->ObjectMeta.Name);
    }
    Enqueue(obj);
  };
  h->UpdateFunc = [this](const cache::Item& old_obj, const cache::Item&) {
    if (const auto* crd = AsCRD(old_obj)) {
      UNICORV_V(4)("Updating {}", crd->ObjectMeta.Name);
    }
    // The old object serves as well as the new one: only the key is taken from it, and Sync reads
    // the current state through the lister.
    Enqueue(old_obj);
  };
  h->DeleteFunc = [this](const cache::Item& obj) {
    const api::CustomResourceDefinition* crd = AsCRD(obj);
    // A deletion can arrive as a tombstone around the last known object, which has to be unwrapped
    // to learn the name.
    if (crd == nullptr) {
      const auto* tomb = obj.tombstone();
      if (tomb == nullptr) {
        base::LogError("Couldn't get object from tombstone {}", obj.Describe());
        return;
      }
      crd = AsCRD(tomb->Obj);
      if (crd == nullptr) {
        base::LogError("Tombstone contained object that is not expected {}", obj.Describe());
        return;
      }
    }
    UNICORV_V(4)("Deleting {}", base::strings::Quote(crd->ObjectMeta.Name));
    queue_->Add(crd->ObjectMeta.Name);
  };
  informer_->AddEventHandler(h);
}

// An object without a usable key is reported and dropped; there is nothing to retry it under.
void NamingConditionController::Enqueue(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    machinery::util::runtime::HandleError(
        base::Internal(fmt::format("Couldn't get key for object {}: {}", obj.Describe(), key.status().message())));
    return;
  }
  queue_->Add(*key);
}

// Gathers the accepted names of the whole group, including those of the definition being checked.
// Plural, singular and short names share one set, so a short name can clash with another
// definition's plural; kinds and list kinds share the other.
std::pair<std::set<std::string>, std::set<std::string>> NamingConditionController::GetAcceptedNamesForGroup(
    const std::string& group) {
  std::set<std::string> resources, kinds;
  auto [list, err] = lister_.List(machinery::labels::Selector::Everything());
  for (const auto& cached : list) {
    if (cached->Spec.Group != group) continue;
    const api::CustomResourceDefinition* crd = cached.get();
    // Declared outside the condition because crd may point into it until the names have been
    // copied.
    cache::Item newer;
    if (auto got = mutation_cache_->GetByKey(cached->ObjectMeta.Name); got.ok() && got->second) {
      newer = got->first;
      if (const auto* c = AsCRD(newer)) crd = c;
    }
    const auto& n = crd->Status.AcceptedNames;
    resources.insert(n.Plural);
    resources.insert(n.Singular);
    resources.insert(n.ShortNames.begin(), n.ShortNames.end());
    kinds.insert(n.Kind);
    kinds.insert(n.ListKind);
  }
  return {resources, kinds};
}

// Starts from the names already accepted and replaces each field only if the requested value is
// free, so a conflict in one field neither drops its old name nor blocks the others. A later
// conflict overwrites an earlier one: if plural and kind both clash, the reason reads
// "KindConflict".
std::tuple<api::CustomResourceDefinitionNames, api::CustomResourceDefinitionCondition,
           api::CustomResourceDefinitionCondition>
NamingConditionController::CalculateNamesAndConditions(const api::CustomResourceDefinition& crd) {
  auto [resources, kinds] = GetAcceptedNamesForGroup(crd.Spec.Group);
  // Unknown means no conflict so far; if it is still there after all the checks, it becomes True.
  api::CustomResourceDefinitionCondition names_accepted{api::kNamesAccepted, api::kConditionUnknown, {}, "", ""};
  const api::CustomResourceDefinitionNames& requested = crd.Spec.Names;
  const api::CustomResourceDefinitionNames& accepted = crd.Status.AcceptedNames;
  api::CustomResourceDefinitionNames names = accepted;

  auto conflict = [&](const Error& err, const char* reason) {
    names_accepted.Status = api::kConditionFalse;
    names_accepted.Reason = reason;
    names_accepted.Message = err.Text();
  };
  if (Error e = EqualToAcceptedOrFresh(requested.Plural, accepted.Plural, resources); e) {
    conflict(e, "PluralConflict");
  } else {
    names.Plural = requested.Plural;
  }
  if (Error e = EqualToAcceptedOrFresh(requested.Singular, accepted.Singular, resources); e) {
    conflict(e, "SingularConflict");
  } else {
    names.Singular = requested.Singular;
  }
  // Short names are taken all or none. With "w" accepted and "w" and "wd" requested, "w" is
  // skipped as already held and "wd" is checked; if "wd" is in use, the accepted list stays at
  // "w".
  if (requested.ShortNames != accepted.ShortNames) {
    std::set<std::string> accepted_short(accepted.ShortNames.begin(), accepted.ShortNames.end());
    std::vector<Error> errs;
    for (const std::string& s : requested.ShortNames) {
      if (accepted_short.count(s)) continue;
      if (Error e = EqualToAcceptedOrFresh(s, "", resources); e) errs.push_back(e);
    }
    if (Error agg = errors::NewAggregate(errs); agg) {
      conflict(agg, "ShortNamesConflict");
    } else {
      names.ShortNames = requested.ShortNames;
    }
  }
  if (Error e = EqualToAcceptedOrFresh(requested.Kind, accepted.Kind, kinds); e) {
    conflict(e, "KindConflict");
  } else {
    names.Kind = requested.Kind;
  }
  if (Error e = EqualToAcceptedOrFresh(requested.ListKind, accepted.ListKind, kinds); e) {
    conflict(e, "ListKindConflict");
  } else {
    names.ListKind = requested.ListKind;
  }
  if (names_accepted.Status == api::kConditionUnknown) {
    names_accepted.Status = api::kConditionTrue;
    names_accepted.Reason = "NoConflicts";
    names_accepted.Message = "no conflicts found";
  }

  api::CustomResourceDefinitionCondition established;
  if (const auto* e = api::FindCRDCondition(crd, api::kEstablished)) {
    established = *e;
  } else {
    established = {api::kEstablished, api::kConditionFalse, metav1::Now(), "NotAccepted", "not all names are accepted"};
  }
  // Only the step to True is made here. An established definition stays so when a later name
  // change conflicts, and keeps its old accepted name.
  if (established.Status != api::kConditionTrue && names_accepted.Status == api::kConditionTrue) {
    established = {api::kEstablished, api::kConditionTrue, metav1::Now(), "InitialNamesAccepted",
                   "the initial names have been accepted"};
  }
  return {names, names_accepted, established};
}

Error NamingConditionController::Sync(const std::string& key) {
  auto got = lister_.Get(key);
  if (got.second) {
    // The definition is gone and its names with it, so others in the group that were refused may
    // now succeed.
    if (apierrors::IsNotFound(got.second)) return RequeueAllOtherGroupCRDs(key);
    return got.second;
  }
  const auto& cached = got.first;
  auto [names, names_accepted, established] = CalculateNamesAndConditions(*cached);

  // The transition time is not compared: names_accepted is built with an empty one on each pass,
  // so an unchanged definition could look changed.
  auto same = [&](const char* type, const api::CustomResourceDefinitionCondition& want) {
    const auto* c = api::FindCRDCondition(*cached, type);
    return c != nullptr && c->Type == want.Type && c->Status == want.Status && c->Reason == want.Reason &&
           c->Message == want.Message;
  };
  // Returning without a requeue lets the group settle; otherwise its definitions would keep
  // queuing one another.
  if (cached->Status.AcceptedNames == names && same(api::kNamesAccepted, names_accepted) &&
      same(api::kEstablished, established)) {
    return {};
  }

  // Works on a copy, as the cached object is shared with the informer's store.
  api::CustomResourceDefinition crd = *cached;
  crd.Status.AcceptedNames = names;
  api::SetCRDCondition(&crd, names_accepted);
  api::SetCRDCondition(&crd, established);
  auto [updated, uerr] = client_.UpdateStatus(crd);
  if (uerr) return uerr;
  // Must come before the requeue, so that the passes it causes can see the names just accepted.
  mutation_cache_->Mutation(cache::Item(machinery::runtime::MakeObject(std::move(updated))));
  return RequeueAllOtherGroupCRDs(key);
}

// Takes the group from the name, since after a deletion there is no spec to read:
// "widgets.ex.test" has its first dot at 7, which gives "ex.test".
Error NamingConditionController::RequeueAllOtherGroupCRDs(const std::string& name) {
  const size_t dot = name.find('.');
  const std::string group = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto [list, err] = lister_.List(machinery::labels::Selector::Everything());
  if (err) return err;
  for (const auto& crd : list) {
    if (crd->Spec.Group == group && crd->ObjectMeta.Name != name) queue_->Add(crd->ObjectMeta.Name);
  }
  return {};
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> NamingConditionController::Start(std::stop_token stop) {
  // One worker, so two definitions are not judged at the same time and both granted the same free
  // name. The sync check matters too: a partly filled store would make used names look free.
  return StartWorkers("NamingConditionController", queue_, 1, [this] { return informer_->HasSynced(); },
                      [this](const std::string& key) { return Sync(key); }, stop);
}

void NamingConditionController::Run(std::stop_token stop) {
  // Blocks until the workers started here have ended.
  machinery::util::runtime::HandleCrash([&] { Start(stop)->Wait(); });
}

}  // namespace unicorv::extensions_server::controller::status
