// What the update and patch handlers share around the storage's update:
// admission of each new state, its give-back when the update failed, and
// the answer.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "server/admission/retried.h"
#include "server/endpoints/handlers/rest.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::endpoints::handlers {

// Admits each new state the storage's update asks for (on whichever thread
// the update runs it).
registry::rest::TransformFunc AdmitUpdate(std::shared_ptr<admission::RetriedAdmission> admitted,
                                          const RequestScope& scope, std::string ns, std::string name);
// A failed update gives back what admission took, unless the request's
// context ended (the write may still land). `admitted` may be null.
void RevertRefusedUpdate(const std::shared_ptr<admission::RetriedAdmission>& admitted, const request::Context& ctx,
                         const Error& err);
// The stored object with its self link, in `code`.
void AnswerUpdated(const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
                   base::http::ResponseWriter& w, RequestTrace& trace, const ObjectPtr& result, int code);

}  // namespace unicorv::server::endpoints::handlers
