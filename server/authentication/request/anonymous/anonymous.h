// Accepts every request as "system:anonymous" in "system:unauthenticated".
// Only put in front when anonymous access was switched on.
#pragma once

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::anonymous {

authenticator::RequestPtr NewAuthenticator();

}  // namespace unicorv::server::authentication::request::anonymous
