// The stored forms of the membership: records under "/0" in the version-2
// key tree (the ones read back at restart) and the backend buckets
// "members", "members_removed" and "cluster" (written alongside). Every
// change writes the tree first, then the backend.
//
// JSON forms: a member is {"id":<decimal>,"peerURLs":[..],"name":..,
// "clientURLs":[..]} (name and client URLs left out when empty, peerURLs null
// when there are none); its peer-URL record {"peerURLs":[..]}; its attributes
// record {"name":..,"clientURLs":[..]}.
//
// Writers treat every failure of the tree as fatal: the membership would
// otherwise diverge from the log that every member applies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/store/store.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver::membership {

using Member = ::hoardserverpb::Member;

inline constexpr std::string_view kStoreClusterPrefix = "/0";
inline constexpr std::string_view kMembersBucket = "members";
inline constexpr std::string_view kMembersRemovedBucket = "members_removed";
inline constexpr std::string_view kClusterBucket = "cluster";

std::string MemberToJSON(const Member& m);
std::string RaftAttributesJSON(const Member& m);
std::string AttributesJSON(const Member& m);
// Fields in any order, unknown ones ignored, missing ones left empty; the ID
// is read exactly, all 64 bits.
base::Result<Member> MemberFromJSON(std::string_view json);
base::Status MergeRaftAttributesJSON(std::string_view json, Member* m);
base::Status MergeAttributesJSON(std::string_view json, Member* m);

std::string MemberStoreKey(uint64_t id);            // /0/members/<hex>
std::string MemberAttributesStorePath(uint64_t id); // /0/members/<hex>/attributes
std::string RemovedMemberStoreKey(uint64_t id);     // /0/removed_members/<hex>
std::string StoreClusterVersionKey();               // /0/version
// The last element of `key` as a hexadecimal ID; anything else is fatal.
uint64_t MustParseMemberIDFromKey(std::string_view key);
// A member's key in the "members" and "members_removed" buckets: the bytes
// of its hexadecimal ID.
std::string BackendMemberKey(uint64_t id);

void MustSaveMemberToStore(store::Store& s, const Member& m);
void MustUpdateMemberInStore(store::Store& s, const Member& m);
void MustUpdateMemberAttrInStore(store::Store& s, const Member& m);
void MustDeleteMemberFromStore(store::Store& s, uint64_t id);
void MustSaveClusterVersionToStore(store::Store& s, const version::SemVer& v);

void MustSaveMemberToBackend(mvcc::backend::Backend& be, const Member& m);
void MustDeleteMemberFromBackend(mvcc::backend::Backend& be, uint64_t id);
void MustSaveClusterVersionToBackend(mvcc::backend::Backend& be, const version::SemVer& v);
void MustCreateBackendBuckets(mvcc::backend::Backend& be);

struct StoredMembers {
  std::map<uint64_t, Member> members;
  std::set<uint64_t> removed;
};
// What the tree holds; a tree without /0/members holds nothing, whatever
// /0/removed_members says. A malformed record is fatal.
StoredMembers MembersFromStore(store::Store& s);
std::optional<version::SemVer> ClusterVersionFromStore(store::Store& s);
// One member from its /0/members/<id> directory node.
base::Result<Member> NodeToMember(const store::NodeExtern& n);

}  // namespace unicorv::hoard::hoardserver::membership
