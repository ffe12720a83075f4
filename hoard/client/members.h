// The client side of the store's members API ("/v2/members"): list the
// members, ask for the leader, add, change and remove a member.
//
// Thread safety: a MembersAPI holds no mutable state and may be used from any
// number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hoard/client/client.h"

namespace unicorv::hoard::client {

// A member as the server writes it; ID in hexadecimal.
struct Member {
  std::string ID;
  std::string Name;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> ClientURLs;
  bool operator==(const Member&) const = default;
};

base::Result<Member> DecodeMember(std::string_view json);
// {"members": [...]}, the name matched without regard to case; a missing or
// null list is an empty one.
base::Result<std::vector<Member>> DecodeMemberCollection(std::string_view json);

class MembersAPI {
 public:
  virtual ~MembersAPI() = default;
  // 201: the new member; 409: a MembersError with the server's message. The
  // peer URL is checked before anything is sent.
  virtual Outcome<Member> Add(const Context& ctx, std::string_view peer_url) = 0;
  virtual Outcome<Member> Leader(const Context& ctx) = 0;
  // Never an absent list on success.
  virtual Outcome<std::vector<Member>> List(const Context& ctx) = 0;
  // 204 and 410 (already removed) are success.
  virtual Done Remove(const Context& ctx, std::string_view member_id) = 0;
  // 204: success; 404, 409: a MembersError. The URLs are checked and sorted
  // before anything is sent.
  virtual Done Update(const Context& ctx, std::string_view member_id, const std::vector<std::string>& peer_urls) = 0;
};

// `client` must outlive the result.
std::unique_ptr<MembersAPI> NewMembersAPI(HTTPClient* client);

}  // namespace unicorv::hoard::client
