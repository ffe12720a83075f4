// Several request authenticators asked in turn: the first success wins.
//
// New: an authenticator's error is remembered and the next one is asked;
// when none succeeds the remembered errors come back as one aggregate.
// NewFailOnError: the first error ends the search at once. Both return a
// single authenticator itself, unwrapped.
#pragma once

#include <vector>

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::unionauth {

authenticator::RequestPtr New(std::vector<authenticator::RequestPtr> handlers);
authenticator::RequestPtr NewFailOnError(std::vector<authenticator::RequestPtr> handlers);

}  // namespace unicorv::server::authentication::request::unionauth
