// The handlers of one resource route: get, list and watch, create, update,
// patch, delete and delete-collection, each built from the resource's
// storage and the route's scope. Failures are answered through the scope
// (a Status in its own code); results through TransformResponseObject.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "server/admission/interfaces.h"
#include "server/endpoints/handlers/rest.h"

namespace unicorv::server::endpoints::handlers {

namespace rest = registry::rest;
using AdmissionPtr = std::shared_ptr<admission::Interface>;

// GET of one object; `exporter` may be null (export is then refused).
base::http::Handler GetResource(std::shared_ptr<const rest::Getter> getter,
                                std::shared_ptr<const rest::Exporter> exporter, RequestScope scope);
// GET with an options object of the storage's own (the rest of the path may
// be one of its parameters).
base::http::Handler GetResourceWithOptions(std::shared_ptr<const rest::GetterWithOptions> getter, RequestScope scope,
                                           bool is_subresource);
// List and watch of a collection; `watcher` may be null. A watch without
// timeoutSeconds lasts between one and two `min_request_timeout` (0: no end).
base::http::Handler ListResource(std::shared_ptr<const rest::Lister> lister,
                                 std::shared_ptr<const rest::Watcher> watcher, RequestScope scope, bool force_watch,
                                 base::clock::Duration min_request_timeout);
// Connect-style subresources (exec, attach, port-forward, proxy): the
// storage's handler serves the request; `rest_path` names the storage path
// for admission.
base::http::Handler ConnectResource(std::shared_ptr<const rest::Connecter> connecter, RequestScope scope,
                                    AdmissionPtr admit, std::string rest_path, bool is_subresource);
// POST with the name from the body; `admit` may be null.
base::http::Handler CreateResource(std::shared_ptr<const rest::Creater> creater, RequestScope scope,
                                   const runtime::ObjectTyper* typer, AdmissionPtr admit);
// POST with the name from the path.
base::http::Handler CreateNamedResource(std::shared_ptr<const rest::NamedCreater> creater, RequestScope scope,
                                        const runtime::ObjectTyper* typer, AdmissionPtr admit);
// PUT: 201 when the update created the object, else 200.
base::http::Handler UpdateResource(std::shared_ptr<const rest::Updater> updater, RequestScope scope,
                                   const runtime::ObjectTyper* typer, AdmissionPtr admit);
// PATCH in the three patch types (JSON patch, merge patch, strategic merge
// patch), applied to the stored object inside the storage's update and
// re-applied to a newer one when it does not conflict with what changed
// meanwhile; up to 5 more updates on a conflict. `convertor` makes the
// versioned object whose field table guides strategic merges. Any storage
// that gets and updates is patchable: only Update and New are used.
base::http::Handler PatchResource(std::shared_ptr<const rest::Updater> patcher, RequestScope scope,
                                  AdmissionPtr admit, const runtime::ObjectConvertor* convertor);
// DELETE of one object: 200, or 202 when it was not deleted at once and the
// options say orphanDependents false.
base::http::Handler DeleteResource(std::shared_ptr<const rest::GracefulDeleter> deleter, bool allows_options,
                                   RequestScope scope, AdmissionPtr admit);
base::http::Handler DeleteCollection(std::shared_ptr<const rest::CollectionDeleter> deleter, bool check_body,
                                     RequestScope scope, AdmissionPtr admit);

}  // namespace unicorv::server::endpoints::handlers
