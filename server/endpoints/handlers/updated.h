// What the update and patch handlers share around the storage's update:
// admission of each new state, its give-back when the update failed, and
// the answer.
#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "server/admission/retried.h"
#include "server/endpoints/handlers/rest.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::endpoints::handlers {

// Admits each new state the storage's update asks for (on whichever thread
// the update runs it).
registry::rest::TransformFunc AdmitUpdate(std::shared_ptr<admission::RetriedAdmission> admitted,
                                          const RequestScope& scope, std::string ns, std::string name);
// An update's admission asked without a thread waiting (an admission
// hook's call, made on the loops): a pass of the storage's update stops
// where admission is due, keeping the new state and the stored one; they
// are admitted (mutating, then validating) and the update runs again,
// writing the admitted state while the stored one is still the one it was
// admitted against, else stopping to admit it against the newer one, as an
// update admits each retry after a conflict.
class UpdateAdmission : public std::enable_shared_from_this<UpdateAdmission> {
 public:
  // Null unless `admitted`'s chain can be asked so and has a plugin that
  // decides later.
  static std::shared_ptr<UpdateAdmission> New(std::shared_ptr<admission::RetriedAdmission> admitted,
                                              const RequestScope& scope, std::string ns, std::string name);
  UpdateAdmission(std::shared_ptr<admission::RetriedAdmission> admitted, const RequestScope& scope, std::string ns,
                  std::string name);
  // The update's step in the place of AdmitUpdate's.
  registry::rest::TransformFunc Step();
  // `u`'s UpdateAsync, passes of it admitted between them; `done` gets the
  // last one's result.
  void Update(const registry::rest::Updater& u, const request::Context& ctx, const std::string& name,
              std::shared_ptr<const registry::rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
              registry::rest::UpdatedFunc done);

 private:
  struct Pass;
  void Ended(std::shared_ptr<Pass> pass, registry::rest::UpdateResult r);

  const std::shared_ptr<admission::RetriedAdmission> admitted_;
  const GroupVersionKind kind_;
  const GroupVersionResource resource_;
  const std::string subresource_;
  const runtime::ObjectCopier* const copier_;
  const std::string ns_, name_;
  base::Mutex mu_;
  // The state a pass stopped at: new and stored.
  ObjectPtr pending_ GUARDED_BY(mu_), pending_old_ GUARDED_BY(mu_);
  // The admitted state, and the stored one's version it was admitted against.
  ObjectPtr admitted_obj_ GUARDED_BY(mu_);
  std::string admitted_against_ GUARDED_BY(mu_);
};

// A failed update gives back what admission took, unless the request's
// context ended (the write may still land). `admitted` may be null.
void RevertRefusedUpdate(const std::shared_ptr<admission::RetriedAdmission>& admitted, const request::Context& ctx,
                         const Error& err);
// The stored object with its self link, in `code`.
void AnswerUpdated(const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
                   base::http::ResponseWriter& w, RequestTrace& trace, const ObjectPtr& result, int code);

}  // namespace unicorv::server::endpoints::handlers
