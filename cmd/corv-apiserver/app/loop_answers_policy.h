// Whether the cluster API server may answer GETs on a connection's event
// loop: only when every authenticator and authorizer it runs answers from
// memory. A remote check (token webhook, OIDC, Keystone, authorization
// webhook) would hold the loop, and with it the loop's other connections,
// for as long as the remote end takes.
#pragma once

#include <string>
#include <vector>

#include "pkg/corvapiserver/authenticator/config.h"

namespace unicorv::cmd::corv_apiserver::app {

// `audit_waits`: an audit sink posts each event to a peer and waits for
// its answer (a webhook in blocking mode).
bool ChecksAnswerFromMemory(const ::unicorv::pkg::corvapiserver::authenticator::AuthenticatorConfig& authn,
                            const std::vector<std::string>& authorization_modes, bool audit_waits);

}  // namespace unicorv::cmd::corv_apiserver::app
