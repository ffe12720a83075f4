/*
 * Turns the membership into its stored forms and reads the tree's form back. In the key tree a
 * member is a directory with two JSON records, raftAttributes and attributes, written at different
 * times; in the backend it is one JSON record holding everything. Both use the hexadecimal member
 * ID as key. Reading the tree runs the other way: list the directory, take the ID from the key,
 * then merge both records into one member. Tree failures end the process, and backend writes
 * happen while the batch transaction is locked.
 */
#include "hoard/hoardserver/membership/store.h"

#include <rapidjson/document.h>

#include <fmt/format.h>

#include "base/log.h"
#include "hoard/pkg/types/quote.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::hoardserver::membership {
namespace {

// Lower case without padding, so 26 becomes "1a". Tree and backend keys are both built from this,
// so another format would no longer match records already stored.
std::string Hex(uint64_t id) { return fmt::format("{:x}", id); }

template <typename List>
void AppendList(std::string& out, const List& l, bool null_when_empty) {
  // An empty list becomes null or [] as the caller asks. Peer URLs ask for null, which ReadStrings
  // takes back as an empty list.
  if (l.empty() && null_when_empty) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& v : l) {
    if (!first) out.push_back(',');
    first = false;
    types::AppendJSONString(out, v);
  }
  out.push_back(']');
}

// Writes the bare field without braces or commas, so it can sit inside both the full member record
// and the peer-URL record. The field is present even when there are no URLs.
void AppendRaftAttributes(std::string& out, const Member& m) {
  out += "\"peerURLs\":";
  AppendList(out, m.peerurls(), true);
}

// The attribute members, each with its leading comma when `comma`.
void AppendAttributes(std::string& out, const Member& m, bool comma) {
  if (!m.name().empty()) {
    if (comma) out.push_back(',');
    out += "\"name\":";
    types::AppendJSONString(out, m.name());
    // Once the name is out, the client URLs need a separator even if the caller asked for none.
    // Without a name, `comma` keeps the caller's choice, so the attributes record never starts
    // with a comma.
    comma = true;
  }
  if (m.clienturls_size() > 0) {
    if (comma) out.push_back(',');
    out += "\"clientURLs\":";
    AppendList(out, m.clienturls(), false);
  }
}

base::Status ReadStrings(const rapidjson::Value& v, const char* field,
                         google::protobuf::RepeatedPtrField<std::string>* out) {
  // Clearing first makes a merge replace the list instead of appending to it; a null therefore
  // empties it. On a non-string element the strings before it stay in `out`, so the result is
  // usable only on success.
  out->Clear();
  if (v.IsNull()) return base::OkStatus();
  if (!v.IsArray()) return base::InvalidArgument(std::string("json: ") + field + " is not an array");
  for (const auto& e : v.GetArray()) {
    if (!e.IsString()) return base::InvalidArgument(std::string("json: ") + field + " holds a non-string");
    // The explicit length keeps strings with embedded zero bytes whole.
    out->Add(std::string(e.GetString(), e.GetStringLength()));
  }
  return base::OkStatus();
}

base::Result<rapidjson::Document> Parse(std::string_view json) {
  rapidjson::Document d;
  d.Parse(json.data(), json.size());
  // Empty text is a parse error too, so a tree node without a value cannot pass as an empty
  // record.
  if (d.HasParseError()) return base::InvalidArgument("json: malformed record");
  // Walking the members of a rapidjson value is valid only for an object; MergeFields relies on
  // this check.
  if (!d.IsObject()) return base::InvalidArgument("json: record is not an object");
  return d;
}

// The three flags pick which fields may be written; a field that is switched off is skipped like
// an unknown one, so a peer-URL record cannot change a name. Fields missing from the JSON leave
// the member as it was, and if a key occurs twice the last one wins.
base::Status MergeFields(const rapidjson::Document& d, Member* m, bool raft, bool attrs, bool id) {
  for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it) {
    std::string_view k(it->name.GetString(), it->name.GetStringLength());
    const auto& v = it->value;
    if (id && k == "id") {
      // Refuses negative numbers, fractions, strings and null. Reading as an integer matters
      // because a double is exact only up to 2^53, and IDs use all 64 bits.
      if (!v.IsUint64()) return base::InvalidArgument("json: id is not an unsigned 64-bit integer");
      m->set_id(v.GetUint64());
    } else if (raft && k == "peerURLs") {
      UNICORV_RETURN_IF_ERROR(ReadStrings(v, "peerURLs", m->mutable_peerurls()));
    } else if (attrs && k == "name") {
      // A null name keeps the current one, unlike a null list, which clears the list.
      if (v.IsNull()) continue;
      if (!v.IsString()) return base::InvalidArgument("json: name is not a string");
      m->set_name(std::string(v.GetString(), v.GetStringLength()));
    } else if (attrs && k == "clientURLs") {
      UNICORV_RETURN_IF_ERROR(ReadStrings(v, "clientURLs", m->mutable_clienturls()));
    }
  }
  return base::OkStatus();
}

// Default options with no expiry filled in, passed with each record written to the tree below.
const store::TTLOptionSet kPermanent{};

}  // namespace

std::string MemberToJSON(const Member& m) {
  // The comma can be written at once because the peerURLs field always follows. Member 26 with
  // nothing else set gives {"id":26,"peerURLs":null}: decimal here, though its key is "1a".
  std::string out = "{\"id\":" + std::to_string(m.id()) + ",";
  AppendRaftAttributes(out, m);
  AppendAttributes(out, m, true);
  out.push_back('}');
  return out;
}

std::string RaftAttributesJSON(const Member& m) {
  std::string out = "{";
  AppendRaftAttributes(out, m);
  out.push_back('}');
  return out;
}

// With neither name nor client URLs this is {}, and merging that changes nothing.
std::string AttributesJSON(const Member& m) {
  std::string out = "{";
  AppendAttributes(out, m, false);
  out.push_back('}');
  return out;
}

// A record without an id is accepted and yields ID 0, so a caller that needs the right ID has to
// compare it.
base::Result<Member> MemberFromJSON(std::string_view json) {
  UNICORV_ASSIGN_OR_RETURN(auto d, Parse(json));
  Member m;
  UNICORV_RETURN_IF_ERROR(MergeFields(d, &m, true, true, true));
  return m;
}

base::Status MergeRaftAttributesJSON(std::string_view json, Member* m) {
  UNICORV_ASSIGN_OR_RETURN(auto d, Parse(json));
  return MergeFields(d, m, true, false, false);
}

base::Status MergeAttributesJSON(std::string_view json, Member* m) {
  UNICORV_ASSIGN_OR_RETURN(auto d, Parse(json));
  return MergeFields(d, m, false, true, false);
}

std::string MemberStoreKey(uint64_t id) { return std::string(kStoreClusterPrefix) + "/members/" + Hex(id); }
std::string MemberAttributesStorePath(uint64_t id) { return MemberStoreKey(id) + "/attributes"; }
std::string RemovedMemberStoreKey(uint64_t id) {
  return std::string(kStoreClusterPrefix) + "/removed_members/" + Hex(id);
}
std::string StoreClusterVersionKey() { return std::string(kStoreClusterPrefix) + "/version"; }

uint64_t MustParseMemberIDFromKey(std::string_view key) {
  // For "/0/members/1a" the part after the last slash is "1a", giving 26; a key without a slash is
  // parsed whole.
  auto slash = key.rfind('/');
  auto id = types::IDFromString(slash == std::string_view::npos ? key : key.substr(slash + 1));
  if (!id.ok()) base::LogFatal("unexpected parse member id error: {}", id.status().message());
  return id->value;
}

// Stores the peer URLs only. A name or client URLs already set in `m` do not reach the tree until
// MustUpdateMemberAttrInStore runs, whereas MustSaveMemberToBackend writes the whole member.
void MustSaveMemberToStore(store::Store& s, const Member& m) {
  auto r = s.Create(MemberStoreKey(m.id()) + "/raftAttributes", false, RaftAttributesJSON(m), false, kPermanent);
  if (!r.ok()) base::LogFatal("create raftAttributes should never fail: {}", r.error().Text());
}

void MustUpdateMemberInStore(store::Store& s, const Member& m) {
  auto r = s.Update(MemberStoreKey(m.id()) + "/raftAttributes", RaftAttributesJSON(m), kPermanent);
  if (!r.ok()) base::LogFatal("update raftAttributes should never fail: {}", r.error().Text());
}

void MustUpdateMemberAttrInStore(store::Store& s, const Member& m) {
  // Set rather than Update, because the attributes record does not exist until the member first
  // publishes its name.
  auto r = s.Set(MemberAttributesStorePath(m.id()), false, AttributesJSON(m), kPermanent);
  if (!r.ok()) base::LogFatal("update raftAttributes should never fail: {}", r.error().Text());
}

// Removes the member's directory with both records, then leaves a permanent mark under
// removed_members. The mark's value is empty because MembersFromStore reads the ID from its key.
void MustDeleteMemberFromStore(store::Store& s, uint64_t id) {
  auto r = s.Delete(MemberStoreKey(id), true, true);
  if (!r.ok()) base::LogFatal("delete member should never fail: {}", r.error().Text());
  auto c = s.Create(RemovedMemberStoreKey(id), false, "", false, kPermanent);
  if (!c.ok()) base::LogFatal("create removedMember should never fail: {}", c.error().Text());
}

void MustSaveClusterVersionToStore(store::Store& s, const version::SemVer& v) {
  auto r = s.Set(StoreClusterVersionKey(), false, v.String(), kPermanent);
  if (!r.ok()) base::LogFatal("save cluster version should never fail: {}", r.error().Text());
}

std::string BackendMemberKey(uint64_t id) { return Hex(id); }

// The bucket must already exist, so MustCreateBackendBuckets has to run on the backend first. The
// lock is released by hand; an early return added between Lock and Unlock would leave the
// transaction locked.
void MustSaveMemberToBackend(mvcc::backend::Backend& be, const Member& m) {
  auto& tx = be.batch_tx();
  tx.Lock();
  tx.UnsafePut(kMembersBucket, BackendMemberKey(m.id()), MemberToJSON(m));
  tx.Unlock();
}

// Both writes share one hold of the lock, so no other holder of the batch transaction finds the
// member gone but not yet marked as removed.
void MustDeleteMemberFromBackend(mvcc::backend::Backend& be, uint64_t id) {
  auto& tx = be.batch_tx();
  tx.Lock();
  tx.UnsafeDelete(kMembersBucket, BackendMemberKey(id));
  tx.UnsafePut(kMembersRemovedBucket, BackendMemberKey(id), "removed");
  tx.Unlock();
}

void MustSaveClusterVersionToBackend(mvcc::backend::Backend& be, const version::SemVer& v) {
  auto& tx = be.batch_tx();
  tx.Lock();
  // One fixed key, so a new version replaces the previous one.
  tx.UnsafePut(kClusterBucket, "clusterVersion", v.String());
  tx.Unlock();
}

void MustCreateBackendBuckets(mvcc::backend::Backend& be) {
  auto& tx = be.batch_tx();
  tx.Lock();
  tx.UnsafeCreateBucket(kMembersBucket);
  tx.UnsafeCreateBucket(kMembersRemovedBucket);
  tx.UnsafeCreateBucket(kClusterBucket);
  tx.Unlock();
}

// The ID comes from the directory's key, as neither record contains it. Children are recognised by
// their full key and may come in any order; an unexpected one is an error rather than being
// ignored. The two pointers refer into `n` and are used only while it is alive.
base::Result<Member> NodeToMember(const store::NodeExtern& n) {
  Member m;
  m.set_id(MustParseMemberIDFromKey(n.Key));
  const store::NodeExtern* raft = nullptr;
  const store::NodeExtern* attrs = nullptr;
  for (const auto& c : n.Nodes) {
    if (c.Key == n.Key + "/raftAttributes") {
      raft = &c;
    } else if (c.Key == n.Key + "/attributes") {
      attrs = &c;
    } else {
      return base::DataLoss(fmt::format("unknown key {}", types::Quote(c.Key)));
    }
  }
  // The peer URLs are required, but attributes may be absent: a member that was added and has not
  // yet published its name has none.
  if (raft == nullptr) return base::DataLoss("raftAttributes key doesn't exist");
  if (base::Status st = MergeRaftAttributesJSON(raft->Value.value_or(""), &m); !st.ok()) {
    return base::DataLoss("unmarshal raftAttributes error: " + st.message());
  }
  if (attrs != nullptr) {
    if (base::Status st = MergeAttributesJSON(attrs->Value.value_or(""), &m); !st.ok()) {
      return base::DataLoss("unmarshal attributes error: " + st.message());
    }
  }
  return m;
}

StoredMembers MembersFromStore(store::Store& s) {
  StoredMembers out;
  // The listing has to reach two levels down, because NodeToMember needs the records below each
  // member's directory.
  auto e = s.Get(std::string(kStoreClusterPrefix) + "/members", true, true);
  if (!e.ok()) {
    // A missing members directory is a normal state, not a failure; the function returns before
    // looking at the removed IDs.
    if (e.error().ErrorCode == error::EcodeKeyNotFound) return out;
    base::LogFatal("get storeMembers should never fail: {}", e.error().Text());
  }
  if ((*e)->Node) {
    for (const auto& n : (*e)->Node->Nodes) {
      auto m = NodeToMember(n);
      if (!m.ok()) base::LogFatal("nodeToMember should never fail: {}", m.status().message());
      out.members[m->id()] = *m;
    }
  }
  auto r = s.Get(std::string(kStoreClusterPrefix) + "/removed_members", true, true);
  if (!r.ok()) {
    // No member has been removed yet; the members collected above are still returned.
    if (r.error().ErrorCode == error::EcodeKeyNotFound) return out;
    base::LogFatal("get storeRemovedMembers should never fail: {}", r.error().Text());
  }
  if ((*r)->Node) {
    for (const auto& n : (*r)->Node->Nodes) out.removed.insert(MustParseMemberIDFromKey(n.Key));
  }
  return out;
}

// An empty result means only that no version was ever stored. A record that exists but does not
// parse ends the process, so a damaged version is not mistaken for an unset one.
std::optional<version::SemVer> ClusterVersionFromStore(store::Store& s) {
  auto e = s.Get(StoreClusterVersionKey(), false, false);
  if (!e.ok()) {
    if (e.error().ErrorCode == error::EcodeKeyNotFound) return std::nullopt;
    base::LogFatal("unexpected error ({}) when getting cluster version from store", e.error().Text());
  }
  std::string text = (*e)->Node ? (*e)->Node->Value.value_or("") : "";
  auto v = version::SemVer::Parse(text);
  if (!v) base::LogFatal("stored cluster version {} does not parse", types::Quote(text));
  return v;
}

}  // namespace unicorv::hoard::hoardserver::membership
