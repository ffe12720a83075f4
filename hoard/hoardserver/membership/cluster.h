// The cluster's membership as the server needs it for one member: member
// identities derived from peer URLs and the cluster token, the members with
// their published attributes, and the cluster version. Members and the
// version are kept in the backend (buckets "members" and "cluster") so that a
// restart after log compaction still knows them.
//
// Thread safety: every operation takes the cluster's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver::membership {

using Member = ::hoardserverpb::Member;

// ID of a member: the first 8 bytes (big-endian) of the SHA-1 of its sorted
// peer URLs concatenated, the cluster name and, when given, the time in Unix
// seconds written in decimal.
uint64_t ComputeMemberID(std::vector<std::string> peer_urls, const std::string& cluster_name,
                         std::optional<int64_t> unix_seconds = std::nullopt);
Member NewMember(const std::string& name, std::vector<std::string> peer_urls,
                 const std::string& cluster_name);
// The cluster ID: SHA-1 over the ascending member IDs, each 8 bytes big-endian.
uint64_t ComputeClusterID(std::vector<uint64_t> member_ids);

std::string IDString(uint64_t id);  // lower-case hex, no leading zeros

class RaftCluster {
 public:
  RaftCluster() = default;
  // A new cluster of the named members (name -> peer URLs).
  static base::Result<std::unique_ptr<RaftCluster>> FromURLsMap(
      const std::string& token, const std::map<std::string, std::vector<std::string>>& m);

  uint64_t ID() const;
  void SetID(uint64_t id);
  std::optional<Member> MemberByID(uint64_t id) const;
  std::optional<Member> MemberByName(const std::string& name) const;
  std::vector<Member> Members() const;  // ordered by ID
  std::vector<uint64_t> MemberIDs() const;

  // Attaches the backend (creating its buckets); later changes are written
  // through it. REQUIRES: `b` outlives the cluster or is replaced first.
  void SetBackend(mvcc::backend::Backend* b);
  // Reloads members and version from the attached backend.
  base::Status Recover();

  void AddMember(const Member& m);
  // Takes the name and client URLs; an unknown member ends the process.
  void UpdateAttributes(uint64_t id, const std::string& name, const std::vector<std::string>& client_urls);

  std::optional<version::SemVer> Version() const;
  void SetVersion(const version::SemVer& v);

 private:
  void SaveMemberLocked(const Member& m);

  mutable std::mutex mu_;
  uint64_t id_ = 0;
  std::map<uint64_t, Member> members_;
  std::optional<version::SemVer> version_;
  mvcc::backend::Backend* be_ = nullptr;
};

inline constexpr std::string_view kMembersBucket = "members";
inline constexpr std::string_view kClusterBucket = "cluster";

}  // namespace unicorv::hoard::hoardserver::membership
