/*
 * Keeps the membership of a raft cluster: the members, the ids removed from it and the cluster
 * version. Member and cluster ids are hashes, so servers given the same URLs and token compute the
 * same ones. A RaftCluster starts from a URL map, a member list or, through Recover, from an
 * attached store or backend. A configuration change is checked by ValidateConfigurationChange, and
 * the mutating methods then write to whichever of the two is attached and to memory, all under
 * mu_. The readers hand out copies taken under that mutex.
 */
#include "hoard/hoardserver/membership/cluster.h"

#include <openssl/sha.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/pkg/netutil/netutil.h"

namespace unicorv::hoard::hoardserver::membership {
namespace {

// Reads the first eight bytes of the SHA-1 digest as a big-endian number: a digest starting 01 02
// gives an id starting 0x0102. Changing the hash or the byte order would give existing members and
// clusters different ids.
uint64_t First8(const std::string& data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

std::string ListString(const std::vector<std::string>& l) { return "[" + fmt::format("{}", fmt::join(l, " ")) + "]"; }

// The server's version without patch, pre-release and build parts, computed once. The parse result
// is dereferenced unchecked, so kServerVersion must stay a parsable version.
const version::SemVer& LocalMajorMinor() {
  static const version::SemVer v = [] {
    version::SemVer s = *version::SemVer::Parse(version::kServerVersion);
    s.patch = 0;
    s.pre.clear();
    s.build.clear();
    return s;
  }();
  return v;
}

// Exits the process when the cluster version is above this server's major and minor version. For a
// server at 3.5.4 the local value is 3.5.0: a cluster at 3.5.0 passes, one at 3.6.0 ends the
// process. With no cluster version determined there is nothing to compare.
void MustDetectDowngrade(const std::optional<version::SemVer>& cv) {
  if (!cv) return;
  if (LocalMajorMinor() < *cv) {
    base::LogError("cluster cannot be downgraded (current version: {} is lower than determined cluster version: {}).",
                   version::kServerVersion, version::Cluster(cv->String()));
    std::exit(1);
  }
}

}  // namespace

// Reads the member out of a change, trying JSON first. An empty context is refused explicitly
// because protocol buffers would parse it as a member with id 0, and one starting with a brace is
// taken as broken JSON, so the JSON error is reported.
base::Result<Member> DecodeMemberContext(const raft::raftpb::ConfChange& cc) {
  const std::string ctx = cc.Context.value_or("");
  Member m;
  if (auto json = MemberFromJSON(ctx); json.ok()) {
    m = std::move(*json);
  } else if (ctx.empty() || ctx.front() == '{' || !m.ParseFromString(ctx)) {
    // Logs written before the context became JSON carry the protocol-buffer
    // form; a replay of them still reads it.
    return base::Status(kErrInvalidChange, "member context: " + json.status().message());
  }
  // The id is held twice, in the change and in its context. They must agree, or the checks would
  // look at one member and the context describe another.
  if (m.id() != cc.NodeID) {
    return base::Status(kErrInvalidChange, "member " + IDString(m.id()) + " in a change of node " + IDString(cc.NodeID));
  }
  return m;
}

// Tests what can be judged without knowing the membership. A removal needs only its node id, so
// its context is not read; a type outside the three cases falls through to the error.
base::Status CheckChangeShape(const raft::raftpb::ConfChange& cc) {
  switch (cc.Type) {
    case raft::raftpb::ConfChangeRemoveNode:
      return base::OkStatus();
    case raft::raftpb::ConfChangeAddNode:
    case raft::raftpb::ConfChangeUpdateNode:
      return DecodeMemberContext(cc).status();
  }
  return base::Status(kErrInvalidChange, "type " + std::to_string(static_cast<int>(cc.Type)));
}

// Sorting first makes the id independent of URL order. The name is not hashed. Passing a time
// gives a member with the same URLs and token a different id, while leaving it out keeps the
// result reproducible on every server.
uint64_t ComputeMemberID(std::vector<std::string> peer_urls, const std::string& cluster_token,
                         std::optional<int64_t> unix_seconds) {
  std::sort(peer_urls.begin(), peer_urls.end());
  std::string b;
  for (const auto& u : peer_urls) b += u;
  b += cluster_token;
  if (unix_seconds) b += std::to_string(*unix_seconds);
  return First8(b);
}

Member NewMember(const std::string& name, std::vector<std::string> peer_urls, const std::string& cluster_token,
                 std::optional<int64_t> unix_seconds) {
  // The URLs are stored sorted as well, so peerurls(0) is the smallest; SortByPeerURLs orders
  // members by that entry.
  std::sort(peer_urls.begin(), peer_urls.end());
  Member m;
  m.set_id(ComputeMemberID(peer_urls, cluster_token, unix_seconds));
  m.set_name(name);
  for (auto& u : peer_urls) m.add_peerurls(u);
  return m;
}

// Hashes the sorted ids, each written as eight bytes with the highest first, so neither the order
// of ids nor the machine's byte order changes the result. Id 1 becomes seven zero bytes and then
// 01.
uint64_t ComputeClusterID(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string b;
  for (uint64_t id : ids) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((id >> s) & 0xff));
  }
  return First8(b);
}

// Lowercase hex without padding or prefix: 255 becomes ff.
std::string IDString(uint64_t id) { return fmt::format("{:x}", id); }

// The generator is per thread, so picking needs no lock. A member without URLs is fatal, since the
// remainder below would divide by zero.
std::string PickPeerURL(const Member& m) {
  if (m.peerurls_size() == 0) base::LogFatal("member should always have some peer url");
  static thread_local std::minstd_rand rng{std::random_device{}()};  // small: every thread carries it
  return m.peerurls(static_cast<int>(rng() % static_cast<uint64_t>(m.peerurls_size())));
}

// Compares first URLs only and reads them unchecked, so each member must have at least one.
void SortByPeerURLs(std::vector<Member>& ms) {
  std::sort(ms.begin(), ms.end(), [](const Member& a, const Member& b) { return a.peerurls(0) < b.peerurls(0); });
}

// Doubled braces are fmt's escape for single ones. Member 1 named n with peer URL a and client URL
// c prints as &{ID:1 RaftAttributes:{PeerURLs:[a]} Attributes:{Name:n ClientURLs:[c]}}, or as &{1
// {[a]} {n [c]}} without field names.
std::string MemberString(const Member& m, bool field_names) {
  std::string peers = ListString(ToVector(m.peerurls()));
  std::string clients = ListString(ToVector(m.clienturls()));
  if (field_names) {
    return fmt::format("&{{ID:{} RaftAttributes:{{PeerURLs:{}}} Attributes:{{Name:{} ClientURLs:{}}}}}", IDString(m.id()),
                       peers, m.name(), clients);
  }
  return fmt::format("&{{{} {{{}}} {{{} {}}}}}", IDString(m.id()), peers, m.name(), clients);
}

base::Result<std::unique_ptr<RaftCluster>> RaftCluster::FromURLsMap(
    const std::string& token, const std::map<std::string, std::vector<std::string>>& m) {
  auto c = std::make_unique<RaftCluster>(token);
  base::MutexLock lock(c->mu_);
  for (const auto& [name, urls] : m) {
    Member mem = NewMember(name, urls, token);
    // Two names with the same URLs end up here, because the name is not part of the id.
    if (c->members_.count(mem.id())) {
      return base::InvalidArgument("member exists with identical ID " + MemberString(mem, false));
    }
    // Id 0 is refused because the server reads a leader id of 0 as having no leader.
    if (mem.id() == 0) return base::InvalidArgument("cannot use 0 as member id");
    c->members_[mem.id()] = mem;
  }
  c->id_ = ComputeClusterID(c->MemberIDsLocked());
  return c;
}

base::Result<std::unique_ptr<RaftCluster>> RaftCluster::NewClusterFromURLsMap(const std::string& token,
                                                                               const types::URLsMap& m) {
  std::map<std::string, std::vector<std::string>> plain;
  for (const auto& [name, urls] : m.Items()) plain[name] = urls.StringSlice();
  return FromURLsMap(token, plain);
}

// Takes the cluster id and member ids as given and computes neither. If two members share an id,
// the later one replaces the earlier.
std::unique_ptr<RaftCluster> RaftCluster::NewClusterFromMembers(const std::string& token, uint64_t id,
                                                                const std::vector<Member>& members) {
  auto c = std::make_unique<RaftCluster>(token);
  c->id_ = id;
  base::MutexLock lock(c->mu_);
  for (const auto& m : members) c->members_[m.id()] = m;
  return c;
}

uint64_t RaftCluster::ID() const { return id_; }
void RaftCluster::SetID(uint64_t id) { id_ = id; }
void RaftCluster::SetStore(store::Store* s) { store_ = s; }

// Creates the buckets at once, so that later reads and writes through be_ find them in place.
void RaftCluster::SetBackend(mvcc::backend::Backend* b) {
  be_ = b;
  MustCreateBackendBuckets(*b);
}

std::optional<Member> RaftCluster::MemberByID(uint64_t id) const {
  base::MutexLock lock(mu_);
  auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

std::optional<Member> RaftCluster::MemberByName(const std::string& name) const {
  base::MutexLock lock(mu_);
  std::optional<Member> found;
  for (const auto& [id, m] : members_) {
    if (m.name() != name) continue;
    // The loop goes on after a match in order to notice a second member of that name, which is
    // fatal rather than settled by picking one.
    if (found) base::LogFatal("two members with the given name {} exist", types::Quote(name));
    found = m;
  }
  return found;
}

std::vector<Member> RaftCluster::Members() const {
  base::MutexLock lock(mu_);
  std::vector<Member> out;
  for (const auto& [id, m] : members_) out.push_back(m);
  return out;
}

std::vector<uint64_t> RaftCluster::MemberIDs() const {
  base::MutexLock lock(mu_);
  return MemberIDsLocked();
}

// The caller must hold mu_. FromURLsMap needs this form because it already holds the lock when it
// computes the cluster id.
std::vector<uint64_t> RaftCluster::MemberIDsLocked() const {
  std::vector<uint64_t> out;
  for (const auto& [id, m] : members_) out.push_back(id);
  return out;
}

bool RaftCluster::IsIDRemoved(uint64_t id) const {
  base::MutexLock lock(mu_);
  return removed_.count(id) > 0;
}

// Sorted for a stable result; a URL listed by two members appears twice.
std::vector<std::string> RaftCluster::PeerURLs() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, m] : members_) out.insert(out.end(), m.peerurls().begin(), m.peerurls().end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> RaftCluster::ClientURLs() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, m] : members_) out.insert(out.end(), m.clienturls().begin(), m.clienturls().end());
  std::sort(out.begin(), out.end());
  return out;
}

std::string RaftCluster::String() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> ms, rs;
  for (const auto& [id, m] : members_) ms.push_back(MemberString(m, true));
  for (uint64_t id : removed_) rs.push_back(IDString(id));
  return fmt::format("{{ClusterID:{} Members:[{}] RemovedMemberIDs:[{}]}}", IDString(id_), fmt::join(ms, " "),
                     fmt::join(rs, " "));
}

// Needs mu_ held and be_ set. Everything is decoded into locals and moved into the fields only at
// the end, so an undecodable record leaves the previous membership untouched.
base::Status RaftCluster::RecoverFromBackendLocked() {
  auto& tx = be_->batch_tx();
  tx.Lock();
  std::map<uint64_t, Member> members;
  std::set<uint64_t> removed;
  base::Status st = tx.UnsafeForEach(kMembersBucket, [&](std::string_view, std::string_view v) {
    auto m = MemberFromJSON(v);
    if (!m.ok()) {
      // Records written before the JSON form were protocol-buffer bytes.
      Member pb;
      if (!pb.ParseFromArray(v.data(), static_cast<int>(v.size()))) {
        return base::DataLoss("membership: undecodable member record");
      }
      m = pb;
    }
    // The id comes from the record's body; its key is not read.
    members[m->id()] = *m;
    return base::OkStatus();
  });
  if (st.ok()) {
    st = tx.UnsafeForEach(kMembersRemovedBucket, [&](std::string_view k, std::string_view) {
      auto id = types::IDFromString(k);
      if (!id.ok()) return base::DataLoss("membership: undecodable removed member key");
      removed.insert(id->value);
      return base::OkStatus();
    });
  }
  auto r = tx.UnsafeRange(kClusterBucket, "clusterVersion", "", 0);
  // The status is examined only after the unlock; returning earlier would leave the batch
  // transaction locked.
  tx.Unlock();
  UNICORV_RETURN_IF_ERROR(st);
  std::optional<version::SemVer> v;
  // A missing version is not an error: version_ then becomes empty, meaning none has been
  // determined. A stored value that does not parse is data loss.
  if (!r.values.empty()) {
    v = version::SemVer::Parse(r.values[0]);
    if (!v) return base::DataLoss("membership: bad stored cluster version " + r.values[0]);
  }
  members_ = std::move(members);
  removed_ = std::move(removed);
  version_ = v;
  return base::OkStatus();
}

// Replaces the in-memory state with the stored one. The store wins when both are attached, and
// with neither the call fails. The downgrade check comes before the callback, so a server too old
// for the cluster exits before any capability is reported.
base::Status RaftCluster::Recover(const CapabilityCallback& cb) {
  base::MutexLock lock(mu_);
  if (store_ != nullptr) {
    StoredMembers sm = MembersFromStore(*store_);
    members_ = std::move(sm.members);
    removed_ = std::move(sm.removed);
    version_ = ClusterVersionFromStore(*store_);
  } else if (be_ != nullptr) {
    UNICORV_RETURN_IF_ERROR(RecoverFromBackendLocked());
  } else {
    return base::FailedPrecondition("membership: no store attached");
  }
  MustDetectDowngrade(version_);
  if (cb) cb(version_);
  for (const auto& [id, m] : members_) {
    base::LogInfo("added member {} {} to cluster {} from store", IDString(id), ListString(ToVector(m.peerurls())),
                  IDString(id_));
  }
  if (version_) base::LogInfo("set the cluster version to {} from store", version::Cluster(version_->String()));
  return base::OkStatus();
}

// Judges a change against the current membership without applying it. With a store attached the
// membership is read from there and not from memory; otherwise it is copied under mu_, and the
// checks run on the copy.
base::Status RaftCluster::ValidateConfigurationChange(const raft::raftpb::ConfChange& cc) const {
  std::map<uint64_t, Member> members;
  std::set<uint64_t> removed;
  if (store_ != nullptr) {
    StoredMembers sm = MembersFromStore(*store_);
    members = std::move(sm.members);
    removed = std::move(sm.removed);
  } else {
    base::MutexLock lock(mu_);
    members = members_;
    removed = removed_;
  }
  UNICORV_RETURN_IF_ERROR(CheckChangeShape(cc));
  // Removed ids are never taken back: adding, updating or removing one again is refused here,
  // before the member lookup could answer that it is not found.
  if (removed.count(cc.NodeID)) return ErrIDRemoved();
  // Collects the peer URLs in use, optionally leaving out one member.
  auto peer_urls_except = [&](std::optional<uint64_t> skip) {
    std::set<std::string> urls;
    for (const auto& [id, m] : members) {
      if (skip && id == *skip) continue;
      urls.insert(m.peerurls().begin(), m.peerurls().end());
    }
    return urls;
  };
  switch (cc.Type) {
    case raft::raftpb::ConfChangeAddNode: {
      if (members.count(cc.NodeID)) return ErrIDExists();
      auto urls = peer_urls_except(std::nullopt);
      UNICORV_ASSIGN_OR_RETURN(Member m, DecodeMemberContext(cc));
      for (const auto& u : m.peerurls())
        if (urls.count(u)) return ErrPeerURLExists();
      return base::OkStatus();
    }
    case raft::raftpb::ConfChangeRemoveNode:
      if (!members.count(cc.NodeID)) return ErrIDNotFound();
      return base::OkStatus();
    case raft::raftpb::ConfChangeUpdateNode: {
      if (!members.count(cc.NodeID)) return ErrIDNotFound();
      // The member's own URLs are left out so that it may keep some of them. Going from a to a and
      // b passes unless another member lists one of the two.
      auto urls = peer_urls_except(cc.NodeID);
      UNICORV_ASSIGN_OR_RETURN(Member m, DecodeMemberContext(cc));
      for (const auto& u : m.peerurls())
        if (urls.count(u)) return ErrPeerURLExists();
      return base::OkStatus();
    }
  }
  return base::Status(kErrInvalidChange, "type " + std::to_string(static_cast<int>(cc.Type)));
}

// Writes to the attached stores before the map, all under mu_, so a reader sees the member only
// once it has been saved.
void RaftCluster::AddMember(const Member& m) {
  base::MutexLock lock(mu_);
  if (store_ != nullptr) MustSaveMemberToStore(*store_, m);
  if (be_ != nullptr) MustSaveMemberToBackend(*be_, m);
  members_[m.id()] = m;
  base::LogInfo("added member {} {} to cluster {}", IDString(m.id()), ListString(ToVector(m.peerurls())),
                IDString(id_));
}

void RaftCluster::RemoveMember(uint64_t id) {
  base::MutexLock lock(mu_);
  if (store_ != nullptr) MustDeleteMemberFromStore(*store_, id);
  if (be_ != nullptr) MustDeleteMemberFromBackend(*be_, id);
  members_.erase(id);
  // Remembering the id is what makes ValidateConfigurationChange refuse it from now on, and what
  // lets UpdateAttributes tell a late update from an unknown member.
  removed_.insert(id);
  base::LogInfo("removed member {} from cluster {}", IDString(id), IDString(id_));
}

// Replaces the whole peer URL list and keeps the name and client URLs. The member must exist: the
// iterator is used right after the check, which relies on LogFatal not returning.
void RaftCluster::UpdateRaftAttributes(uint64_t id, const std::vector<std::string>& peer_urls) {
  base::MutexLock lock(mu_);
  auto it = members_.find(id);
  if (it == members_.end()) base::LogFatal("error updating peer URLs of unknown member {}", IDString(id));
  it->second.clear_peerurls();
  for (const auto& u : peer_urls) it->second.add_peerurls(u);
  if (store_ != nullptr) MustUpdateMemberInStore(*store_, it->second);
  if (be_ != nullptr) MustSaveMemberToBackend(*be_, it->second);
  base::LogInfo("updated member {} {} in cluster {}", IDString(id), ListString(peer_urls), IDString(id_));
}

void RaftCluster::UpdateAttributes(uint64_t id, const std::string& name, const std::vector<std::string>& client_urls) {
  base::MutexLock lock(mu_);
  auto it = members_.find(id);
  if (it == members_.end()) {
    // An update can arrive after its member was removed, so that case is dropped with a warning.
    // An id that is neither a member nor removed is fatal.
    if (removed_.count(id)) {
      base::LogWarning("skipped updating attributes of removed member {}", IDString(id));
      return;
    }
    base::LogFatal("error updating attributes of unknown member {}", IDString(id));
  }
  it->second.set_name(name);
  it->second.clear_clienturls();
  for (const auto& u : client_urls) it->second.add_clienturls(u);
  if (store_ != nullptr) MustUpdateMemberAttrInStore(*store_, it->second);
  if (be_ != nullptr) MustSaveMemberToBackend(*be_, it->second);
}

std::optional<version::SemVer> RaftCluster::Version() const {
  base::MutexLock lock(mu_);
  return version_;
}

void RaftCluster::SetVersion(const version::SemVer& v, const CapabilityCallback& cb) {
  base::MutexLock lock(mu_);
  if (version_) {
    base::LogInfo("updated the cluster version from {} to {}", version::Cluster(version_->String()),
                  version::Cluster(v.String()));
  } else {
    base::LogInfo("set the initial cluster version to {}", version::Cluster(v.String()));
  }
  version_ = v;
  // Runs before the version is saved, so a version this server is too old for ends the process
  // without being written by it.
  MustDetectDowngrade(version_);
  if (store_ != nullptr) MustSaveClusterVersionToStore(*store_, v);
  if (be_ != nullptr) MustSaveClusterVersionToBackend(*be_, v);
  // The callback runs with mu_ still held.
  if (cb) cb(version_);
}

// Counts the newcomer as a member that has not started and asks whether the started ones still
// make a quorum. With three members, two of them started, the total is 4 and the quorum 3, so the
// add is refused; with all three started it is allowed.
bool RaftCluster::IsReadyToAddNewMember() const {
  base::MutexLock lock(mu_);
  int started = 0;
  for (const auto& [id, m] : members_) started += IsStarted(m) ? 1 : 0;
  int total = static_cast<int>(members_.size()) + 1;
  // A single started member would need a quorum of 2 by the general rule and could never grow, so
  // this case is let through.
  if (started == 1 && total == 2) {
    UNICORV_V(4)("The number of started member is 1. This cluster can accept add member request.");
    return true;
  }
  int quorum = total / 2 + 1;
  if (started < quorum) {
    base::LogWarning(
        "Reject add member request: the number of started member ({}) will be less than the quorum number of the "
        "cluster ({})",
        started, quorum);
    return false;
  }
  return true;
}

// Counts only the members that would remain. Of three members with two started, removing the idle
// one leaves 2 started for a quorum of 2 and passes; removing a started one leaves 1 and is
// refused. Removing the last member leaves 0 against a quorum of 1, so that is refused too.
bool RaftCluster::IsReadyToRemoveMember(uint64_t id) const {
  base::MutexLock lock(mu_);
  int started = 0, total = 0;
  for (const auto& [mid, m] : members_) {
    if (mid == id) continue;
    ++total;
    started += IsStarted(m) ? 1 : 0;
  }
  int quorum = total / 2 + 1;
  if (started < quorum) {
    base::LogWarning(
        "Reject remove member request: the number of started member ({}) will be less than the quorum number of "
        "the cluster ({})",
        started, quorum);
    return false;
  }
  return true;
}

// Gives the local members the ids used by an existing cluster, matching the two by peer URLs. Both
// lists are sorted by first URL and compared pair by pair. The work is done on copies, so any
// mismatch leaves local as it was.
base::Status ValidateClusterAndAssignIDs(RaftCluster& local, const RaftCluster& existing) {
  std::vector<Member> ems = existing.Members();
  std::vector<Member> lms = local.Members();
  if (ems.size() != lms.size()) return base::InvalidArgument("member count is unequal");
  // Must come before the sorts, which read each member's first URL.
  for (const auto* l : {&ems, &lms})
    for (const auto& m : *l)
      if (m.peerurls_size() == 0) return base::InvalidArgument("unmatched member while checking PeerURLs");
  SortByPeerURLs(ems);
  SortByPeerURLs(lms);
  // One limit of 30 seconds is shared by all the comparisons, not granted to each pair.
  auto ctx = pkg::netutil::Context::WithTimeout(std::chrono::seconds(30));
  for (size_t i = 0; i < ems.size(); ++i) {
    if (!pkg::netutil::URLStringsEqual(ctx, ToVector(ems[i].peerurls()), ToVector(lms[i].peerurls()))) {
      return base::InvalidArgument("unmatched member while checking PeerURLs");
    }
    lms[i].set_id(ems[i].id());
  }
  // Locked only now, because Members() above takes the same mutex. The map is rebuilt rather than
  // edited, since its keys are the ids that have just changed.
  base::MutexLock lock(local.mu_);
  local.members_.clear();
  for (const auto& m : lms) local.members_[m.id()] = m;
  return base::OkStatus();
}

}  // namespace unicorv::hoard::hoardserver::membership
