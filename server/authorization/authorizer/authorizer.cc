/*
 * Matches verbs exactly and case-sensitively, so "GET" or an empty verb is not read-only.
 */
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::authorization::authorizer {

bool IsReadOnlyVerb(std::string_view verb) {
  return verb == "get" || verb == "list" || verb == "watch";
}

}  // namespace unicorv::server::authorization::authorizer
