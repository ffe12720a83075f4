// Filling audit events: the event of a request as the audit filter first
// sees it, and the request and response objects the REST handlers add.
//
// An event belongs to the thread that serves its request; nothing here
// locks.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/apis/audit/types.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::audit {

namespace schema = machinery::runtime::schema;

// The request's event at `level`: time, audit ID (the "Audit-ID" header or a
// new UUID), source addresses, verb, URI, user, impersonated user and, for a
// resource request, the object reference. The stage is left to the caller.
std::shared_ptr<apis::audit::Event> NewEventFromRequest(const base::http::ServerRequest& req,
                                                        std::string_view level,
                                                        const authorization::authorizer::Attributes& attrs,
                                                        base::clock::Clock* clock = nullptr);

// Fills the object reference from the object's metadata (where still empty)
// and, from level Request on, records the object as JSON. Nothing without
// an event.
void LogRequestObject(apis::audit::Event* ev, machinery::runtime::Object& obj,
                      const schema::GroupVersionResource& gvr, std::string_view subresource,
                      const machinery::runtime::serializer::NegotiatedSerializer& s);

// At level RequestResponse: a Status becomes the response status, and the
// object is recorded as JSON. Nothing without an event.
void LogResponseObject(apis::audit::Event* ev, const machinery::runtime::Object& obj,
                       const schema::GroupVersion& gv,
                       const machinery::runtime::serializer::NegotiatedSerializer& s);

// Every value of a request header, in order.
std::vector<std::string> HeaderValues(const base::http::Request& msg, std::string_view name);

// The client addresses: forwarded-for list, else the real-IP header, else
// the peer.
std::vector<std::string> SourceIPs(const base::http::ServerRequest& req);

// The request's path and query as sent ("/api/v1/pods?watch=1"), also for
// a target in absolute form ("http://host/api/v1/pods?watch=1"), as a
// proxy sends it.
std::string RequestURI(const base::http::ServerRequest& req);

// A random (version 4) UUID in canonical text form.
std::string NewRandomUUID();

// Whether bodies of this resource or record type must never reach an audit
// event (credentials: secrets, token reviews), whatever the level.
bool IsSensitive(std::string_view resource, std::string_view type_name);

}  // namespace unicorv::server::audit
