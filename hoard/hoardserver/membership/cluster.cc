#include "hoard/hoardserver/membership/cluster.h"

#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "base/log.h"

namespace unicorv::hoard::hoardserver::membership {
namespace {

uint64_t First8(const std::string& data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

}  // namespace

uint64_t ComputeMemberID(std::vector<std::string> peer_urls, const std::string& cluster_name,
                         std::optional<int64_t> unix_seconds) {
  std::sort(peer_urls.begin(), peer_urls.end());
  std::string b;
  for (const auto& u : peer_urls) b += u;
  b += cluster_name;
  if (unix_seconds) b += std::to_string(*unix_seconds);
  return First8(b);
}

Member NewMember(const std::string& name, std::vector<std::string> peer_urls,
                 const std::string& cluster_name) {
  std::sort(peer_urls.begin(), peer_urls.end());
  Member m;
  m.set_id(ComputeMemberID(peer_urls, cluster_name));
  m.set_name(name);
  for (auto& u : peer_urls) m.add_peerurls(u);
  return m;
}

uint64_t ComputeClusterID(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string b;
  for (uint64_t id : ids) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((id >> s) & 0xff));
  }
  return First8(b);
}

std::string IDString(uint64_t id) { return fmt::format("{:x}", id); }

base::Result<std::unique_ptr<RaftCluster>> RaftCluster::FromURLsMap(
    const std::string& token, const std::map<std::string, std::vector<std::string>>& m) {
  auto c = std::make_unique<RaftCluster>();
  for (const auto& [name, urls] : m) {
    Member mem = NewMember(name, urls, token);
    if (c->members_.count(mem.id())) {
      return base::InvalidArgument(fmt::format("member exists with identical ID {}", IDString(mem.id())));
    }
    if (mem.id() == 0) return base::InvalidArgument("cannot use 0 as member id");
    c->members_[mem.id()] = mem;
  }
  c->id_ = ComputeClusterID(c->MemberIDs());
  return c;
}

uint64_t RaftCluster::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}

void RaftCluster::SetID(uint64_t id) {
  std::lock_guard lock(mu_);
  id_ = id;
}

std::optional<Member> RaftCluster::MemberByID(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

std::optional<Member> RaftCluster::MemberByName(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, m] : members_) {
    if (m.name() == name) return m;
  }
  return std::nullopt;
}

std::vector<Member> RaftCluster::Members() const {
  std::lock_guard lock(mu_);
  std::vector<Member> out;
  for (const auto& [id, m] : members_) out.push_back(m);
  return out;
}

std::vector<uint64_t> RaftCluster::MemberIDs() const {
  std::vector<uint64_t> out;
  for (const auto& [id, m] : members_) out.push_back(id);
  return out;
}

void RaftCluster::SetBackend(mvcc::backend::Backend* b) {
  std::lock_guard lock(mu_);
  be_ = b;
  auto& tx = b->batch_tx();
  tx.Lock();
  tx.UnsafeCreateBucket(kMembersBucket);
  tx.UnsafeCreateBucket(kClusterBucket);
  tx.Unlock();
}

base::Status RaftCluster::Recover() {
  std::lock_guard lock(mu_);
  if (be_ == nullptr) return base::FailedPrecondition("membership: no backend attached");
  auto& tx = be_->batch_tx();
  tx.Lock();
  base::Status st = tx.UnsafeForEach(kMembersBucket, [&](std::string_view, std::string_view v) {
    Member m;
    if (!m.ParseFromArray(v.data(), static_cast<int>(v.size()))) {
      return base::DataLoss("membership: undecodable member record");
    }
    members_[m.id()] = m;
    return base::OkStatus();
  });
  auto r = tx.UnsafeRange(kClusterBucket, "clusterVersion", "", 0);
  tx.Unlock();
  UNICORV_RETURN_IF_ERROR(st);
  if (!r.values.empty()) {
    version_ = version::SemVer::Parse(r.values[0]);
    if (!version_) return base::DataLoss("membership: bad stored cluster version " + r.values[0]);
  }
  return base::OkStatus();
}

void RaftCluster::SaveMemberLocked(const Member& m) {
  if (be_ == nullptr) return;
  auto& tx = be_->batch_tx();
  tx.Lock();
  tx.UnsafePut(kMembersBucket, IDString(m.id()), m.SerializeAsString());
  tx.Unlock();
}

void RaftCluster::AddMember(const Member& m) {
  std::lock_guard lock(mu_);
  members_[m.id()] = m;
  SaveMemberLocked(m);
  base::LogInfo("added member {} {} to cluster {}", IDString(m.id()), m.name(), IDString(id_));
}

void RaftCluster::UpdateAttributes(uint64_t id, const std::string& name,
                                   const std::vector<std::string>& client_urls) {
  std::lock_guard lock(mu_);
  auto it = members_.find(id);
  if (it == members_.end()) base::LogFatal("error updating attributes of unknown member {}", IDString(id));
  it->second.set_name(name);
  it->second.clear_clienturls();
  for (const auto& u : client_urls) it->second.add_clienturls(u);
  SaveMemberLocked(it->second);
}

std::optional<version::SemVer> RaftCluster::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void RaftCluster::SetVersion(const version::SemVer& v) {
  std::lock_guard lock(mu_);
  if (!version_) {
    base::LogInfo("set the initial cluster version to {}", version::Cluster(v.String()));
  } else {
    base::LogInfo("updated the cluster version from {} to {}", version::Cluster(version_->String()),
                  version::Cluster(v.String()));
  }
  version_ = v;
  if (be_ != nullptr) {
    auto& tx = be_->batch_tx();
    tx.Lock();
    tx.UnsafePut(kClusterBucket, "clusterVersion", v.String());
    tx.Unlock();
  }
}

}  // namespace unicorv::hoard::hoardserver::membership
