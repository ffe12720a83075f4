// The store's record of its Raft cluster: the members with their peer URLs,
// names and client URLs, the IDs removed for good, the cluster ID and the
// cluster version the members agreed on. Member IDs derive from peer URLs
// and the cluster token; the cluster ID from the member IDs.
//
// Every change is written through to the version-2 key tree (when attached)
// and to the backend (when attached); a restart rebuilds the membership from
// the tree, or from the backend when the server keeps no tree.
//
// Thread safety: one lock guards the version, the members and the removed
// IDs; every accessor and change holds it for its whole run. SetID,
// SetStore and SetBackend run while the server is built, before sharing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "hoard/hoardserver/membership/store.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/pkg/types/types.h"
#include "hoard/hoardserver/membership/errors.h"
#include "hoard/raft/raftpb/raft.h"
#include "hoard/store/store.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver::membership {

// ID of a member: the first 8 bytes (big-endian) of the SHA-1 of its sorted
// peer URLs concatenated, the cluster token and, when given, the time in
// Unix seconds written in decimal.
uint64_t ComputeMemberID(std::vector<std::string> peer_urls, const std::string& cluster_token,
                         std::optional<int64_t> unix_seconds = std::nullopt);
// A member with sorted peer URLs, no client URLs, and the ID above.
Member NewMember(const std::string& name, std::vector<std::string> peer_urls, const std::string& cluster_token,
                 std::optional<int64_t> unix_seconds = std::nullopt);
// The cluster ID: SHA-1 over the ascending member IDs, each 8 bytes big-endian.
uint64_t ComputeClusterID(std::vector<uint64_t> member_ids);

std::string IDString(uint64_t id);  // lower-case hex, no leading zeros

// A member is started once it has published its name.
inline bool IsStarted(const Member& m) { return !m.name().empty(); }
// One peer URL chosen at random; a member without one is fatal.
std::string PickPeerURL(const Member& m);
// Ascending by first peer URL; every member must have one.
void SortByPeerURLs(std::vector<Member>& ms);
// "&{ID:<hex> RaftAttributes:{PeerURLs:[..]} Attributes:{Name:<n> ClientURLs:[..]}}",
// or without the field names.
std::string MemberString(const Member& m, bool field_names);

// The member record an add or update change carries: its context is the
// member's JSON (the protocol-buffer form of older logs is read too) and
// the member's ID is the change's node. Errors: kErrInvalidChange.
base::Result<Member> DecodeMemberContext(const raft::raftpb::ConfChange& cc);
// Whether a change is one the apply pipeline can carry out: an add or update
// whose member decodes (see DecodeMemberContext), or a remove. Errors:
// kErrInvalidChange.
base::Status CheckChangeShape(const raft::raftpb::ConfChange& cc);

using CapabilityCallback = std::function<void(const std::optional<version::SemVer>&)>;

class RaftCluster {
 public:
  RaftCluster() = default;
  explicit RaftCluster(std::string token) : token_(std::move(token)) {}

  // A new cluster of the named members (name -> peer URLs), and its ID.
  // Errors: two members with one ID, a member whose ID is 0.
  static base::Result<std::unique_ptr<RaftCluster>> FromURLsMap(
      const std::string& token, const std::map<std::string, std::vector<std::string>>& m);
  static base::Result<std::unique_ptr<RaftCluster>> NewClusterFromURLsMap(const std::string& token,
                                                                          const types::URLsMap& m);
  // Exactly these members under the given cluster ID (a joining member's
  // copy of the cluster it joins).
  static std::unique_ptr<RaftCluster> NewClusterFromMembers(const std::string& token, uint64_t id,
                                                            const std::vector<Member>& members);

  uint64_t ID() const;
  void SetID(uint64_t id);
  // Attaches the key tree; later changes are written to it and Recover and
  // ValidateConfigurationChange read it. REQUIRES: `s` outlives the cluster.
  void SetStore(store::Store* s);
  // Attaches the backend (creating its buckets); later changes are written
  // through it. REQUIRES: `b` outlives the cluster or is replaced first.
  void SetBackend(mvcc::backend::Backend* b);

  std::optional<Member> MemberByID(uint64_t id) const;
  // Two members of that name are fatal.
  std::optional<Member> MemberByName(const std::string& name) const;
  std::vector<Member> Members() const;  // ordered by ID
  std::vector<uint64_t> MemberIDs() const;
  bool IsIDRemoved(uint64_t id) const;
  std::vector<std::string> PeerURLs() const;    // every member's, sorted, duplicates kept
  std::vector<std::string> ClientURLs() const;  // the same for client URLs
  std::string String() const;

  // Reloads members, removed IDs and version from the tree when one is
  // attached, otherwise from the backend. A stored version above this
  // binary's major.minor ends the process. Errors: no store of either kind,
  // an undecodable backend record.
  base::Status Recover(const CapabilityCallback& cb = {});

  // Whether a committed configuration change may be applied. Reads the tree
  // afresh when one is attached, else the tables. Errors: the four values
  // above, and kErrInvalidChange for a change CheckChangeShape refuses.
  base::Status ValidateConfigurationChange(const raft::raftpb::ConfChange& cc) const;
  void AddMember(const Member& m);
  void RemoveMember(uint64_t id);
  // REQUIRES: the member exists (ValidateConfigurationChange ran).
  void UpdateRaftAttributes(uint64_t id, const std::vector<std::string>& peer_urls);
  // A removed ID is skipped with a warning; an unknown one is fatal.
  void UpdateAttributes(uint64_t id, const std::string& name, const std::vector<std::string>& client_urls);

  std::optional<version::SemVer> Version() const;
  // A version above this binary's major.minor ends the process. The
  // callback runs under the cluster lock and must not call back.
  void SetVersion(const version::SemVer& v, const CapabilityCallback& cb = {});

  bool IsReadyToAddNewMember() const;
  bool IsReadyToRemoveMember(uint64_t id) const;

 private:
  friend base::Status ValidateClusterAndAssignIDs(RaftCluster& local, const RaftCluster& existing);
  std::vector<uint64_t> MemberIDsLocked() const REQUIRES(mu_);
  base::Status RecoverFromBackendLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  uint64_t id_ = 0;
  std::string token_;
  store::Store* store_ = nullptr;
  mvcc::backend::Backend* be_ = nullptr;
  std::map<uint64_t, Member> members_ GUARDED_BY(mu_);
  std::set<uint64_t> removed_ GUARDED_BY(mu_);
  std::optional<version::SemVer> version_ GUARDED_BY(mu_);
};

base::Status ValidateClusterAndAssignIDs(RaftCluster& local, const RaftCluster& existing);

// A joining member's check of its configured cluster against the one the
// existing members report: equal counts and, position by position after
// sorting by first peer URL, peer URL lists equal once resolved (30 s for
// all of it). On success the local members take the existing members' IDs.
base::Status ValidateClusterAndAssignIDs(RaftCluster& local, const RaftCluster& existing);

}  // namespace unicorv::hoard::hoardserver::membership
