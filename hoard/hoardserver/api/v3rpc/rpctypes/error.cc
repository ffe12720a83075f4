/*
 * Holds the list of the API's error statuses and the lookups over it. The list feeds an index by
 * message, which FromWire uses to turn received text back into a status with a kind; Error then
 * goes from that kind to the client's code and text. List and index are built on first use and
 * only read afterwards.
 */
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

#include <map>

namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes {

const std::vector<base::Status>& AllGRPCErrors() {
  // The order matters: error_test.cc compares this list with its own table position by position,
  // so a new status goes at the same place in both.
  static const std::vector<base::Status> all = {
      ErrGRPCEmptyKey(), ErrGRPCTooManyOps(), ErrGRPCDuplicateKey(), ErrGRPCCompacted(), ErrGRPCFutureRev(),
      ErrGRPCNoSpace(), ErrGRPCNoDiskSpace(), ErrGRPCLeaseNotFound(), ErrGRPCLeaseExist(), ErrGRPCMemberExist(), ErrGRPCPeerURLExist(),
      ErrGRPCMemberNotEnoughStarted(), ErrGRPCMemberBadURLs(), ErrGRPCMemberNotFound(), ErrGRPCRequestTooLarge(),
      ErrGRPCRequestTooManyRequests(), ErrGRPCRootUserNotExist(), ErrGRPCRootRoleNotExist(),
      ErrGRPCUserAlreadyExist(), ErrGRPCUserEmpty(), ErrGRPCUserNotFound(), ErrGRPCRoleAlreadyExist(),
      ErrGRPCRoleNotFound(), ErrGRPCAuthFailed(), ErrGRPCPermissionDenied(), ErrGRPCRoleNotGranted(),
      ErrGRPCPermissionNotGranted(), ErrGRPCAuthNotEnabled(), ErrGRPCInvalidAuthToken(), ErrGRPCNoLeader(),
      ErrGRPCNotCapable(), ErrGRPCStopped(), ErrGRPCTimeout(), ErrGRPCTimeoutDueToLeaderFail(),
      ErrGRPCTimeoutDueToConnectionLost(), ErrGRPCUnhealthy(),
  };
  return all;
}

std::optional<base::Status> LookupByMessage(std::string_view message) {
  // Allocated once and never deleted, so the index outlives static destruction at exit.
  // std::less<> lets find take the string_view without building a std::string.
  static const auto* by_message = [] {
    auto* m = new std::map<std::string, base::Status, std::less<>>;
    for (const auto& s : AllGRPCErrors()) m->emplace(s.message(), s);
    return m;
  }();
  auto it = by_message->find(message);
  if (it == by_message->end()) return std::nullopt;
  return it->second;
}

base::Status FromWire(base::Code code, std::string message) {
  // Success is decided before the text is read: an OK code with a listed error's message still
  // gives OK, and the message is dropped.
  if (code == base::Code::kOk) return base::OkStatus();
  if (auto known = LookupByMessage(message)) return *known;
  return base::Status(code, std::move(message));
}

std::optional<HoardError> Error(const base::Status& err) {
  if (err.ok() || err.kind() == nullptr) return std::nullopt;
  for (const auto& s : AllGRPCErrors()) {
    // Matches by kind but answers with the listed code and message, not those of err.
    // Dereferencing s.kind() relies on each listed status having a kind.
    if (base::Is(err, *s.kind())) return HoardError(s.code(), s.message());
  }
  return std::nullopt;
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc::rpctypes
