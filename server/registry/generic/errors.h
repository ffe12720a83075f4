// Storage errors turned into the API status errors a client gets, one table
// per kind of operation. Errors that are not storage errors (the request
// context's, the codec's, a read that failed on the way) and errors that are
// API status errors already pass unchanged: a failed read never poses as a
// missing object or a conflict.
#pragma once

#include <string>

#include "machinery/api/errors/errors.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::server::registry::generic {

using Error = ::unicorv::machinery::util::errors::Error;
using QualifiedResource = ::unicorv::machinery::api::errors::QualifiedResource;

// Every table also answers a client's mistakes: a malformed resource version
// 400, an object too large for the store 413.
//
// A watch maps only those.
Error InterpretWatchError(const Error& err);
// Key not found: 404 without a name; unreachable: 500 ServerTimeout "list".
Error InterpretListError(const Error& err, const QualifiedResource& resource);
// Key not found: 404; unreachable: ServerTimeout "get".
Error InterpretGetError(const Error& err, const QualifiedResource& resource, const std::string& name);
// Key exists: 409 AlreadyExists; unreachable: ServerTimeout "create".
Error InterpretCreateError(const Error& err, const QualifiedResource& resource, const std::string& name);
// Key not found: 404; key exists, version conflict, invalid object: 409
// Conflict with the storage error's text; unreachable: ServerTimeout "update".
Error InterpretUpdateError(const Error& err, const QualifiedResource& resource, const std::string& name);
// As for update, with "delete".
Error InterpretDeleteError(const Error& err, const QualifiedResource& resource, const std::string& name);

}  // namespace unicorv::server::registry::generic
