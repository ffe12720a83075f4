/*
 * Keeps the set of raised alarms in memory and mirrors it in a backend bucket. Each alarm is
 * stored as a bucket key holding the encoded member, so restoring means decoding the keys, and
 * removing one means encoding the same member again. The store's mutex is taken before the batch
 * transaction's lock throughout, and changes to the map and the bucket are made under it.
 */
#include "hoard/alarm/alarms.h"

#include "base/mutex.h"

namespace unicorv::hoard::alarm {
namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Consumes the bytes it reads from b. It returns false when the input ends early or when a tenth
// byte still asks for more.
bool GetVarint(std::string_view& b, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (b.empty()) return false;
    uint8_t c = static_cast<uint8_t>(b[0]);
    b.remove_prefix(1);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::string EncodeAlarmMember(const AlarmMember& m) {
  std::string out;
  // Zero fields are left out, as in proto3. The tag bytes are field number << 3 with wire type 0:
  // 0x08 for field 1 and 0x10 for field 2.
  if (m.member_id != 0) {
    out.push_back(0x08);
    PutVarint(out, m.member_id);
  }
  if (m.alarm != AlarmType::kNone) {
    out.push_back(0x10);
    // Enums go on the wire as int32 varints: negatives take ten bytes.
    PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(m.alarm)));
  }
  return out;
}

base::Result<AlarmMember> DecodeAlarmMember(std::string_view b) {
  AlarmMember m;
  const auto bad = [] { return base::DataLoss("alarm: cannot decode alarm member"); };
  while (!b.empty()) {
    uint64_t tag;
    if (!GetVarint(b, tag)) return bad();
    const uint64_t field = tag >> 3;
    const int wire = static_cast<int>(tag & 7);
    if (field == 0) return bad();
    uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!GetVarint(b, v)) return bad();
        if (field == 1) m.member_id = v;
        // Narrowing to 32 bits undoes the sign extension done when encoding. If a field is
        // repeated, the last value wins.
        if (field == 2) m.alarm = static_cast<AlarmType>(static_cast<int32_t>(v));
        break;
      case 1:
        if (b.size() < 8) return bad();
        b.remove_prefix(8);
        break;
      case 2:
        // The length is checked against what remains before skipping, since remove_prefix beyond
        // the end is undefined.
        if (!GetVarint(b, v) || v > b.size()) return bad();
        b.remove_prefix(v);
        break;
      case 5:
        if (b.size() < 4) return bad();
        b.remove_prefix(4);
        break;
      default:
        return bad();
    }
    // Unknown fields are skipped by wire type, but the two known ones must be varints.
    if ((field == 1 || field == 2) && wire != 0) return bad();
  }
  return m;
}

std::pair<std::unique_ptr<AlarmStore>, base::Status> AlarmStore::New(BackendGetter* bg) {
  std::unique_ptr<AlarmStore> s(new AlarmStore(bg));
  // The store is returned even when restoring fails, so the caller must check the status.
  base::Status st = s->Restore();
  return {std::move(s), st};
}

base::Status AlarmStore::Restore() {
  base::MutexLock lock(mu_);
  types_.clear();
  mvcc::backend::Backend* b = bg_->Backend();
  auto& tx = b->batch_tx();
  tx.Lock();
  tx.UnsafeCreateBucket(kAlarmBucket);
  // Only the key is decoded; the stored value is ignored.
  base::Status err = tx.UnsafeForEach(kAlarmBucket, [&](std::string_view k, std::string_view) REQUIRES(mu_) {
    auto m = DecodeAlarmMember(k);
    if (!m.ok()) return m.status();
    types_[m->alarm].try_emplace(m->member_id, *m);
    return base::OkStatus();
  });
  tx.Unlock();
  b->ForceCommit();
  return err;
}

AlarmMember AlarmStore::Activate(uint64_t member, AlarmType type) {
  base::MutexLock lock(mu_);
  AlarmMember m{member, type};
  auto& set = types_[type];
  // An alarm that is already raised is returned without another backend write.
  if (auto it = set.find(member); it != set.end()) return it->second;
  set.emplace(member, m);
  auto& tx = bg_->Backend()->batch_tx();
  tx.Lock();
  tx.UnsafePut(kAlarmBucket, EncodeAlarmMember(m), "");
  tx.Unlock();
  return m;
}

std::optional<AlarmMember> AlarmStore::Deactivate(uint64_t member, AlarmType type) {
  base::MutexLock lock(mu_);
  auto t = types_.find(type);
  if (t == types_.end()) return std::nullopt;
  auto it = t->second.find(member);
  if (it == t->second.end()) return std::nullopt;
  AlarmMember m = it->second;
  t->second.erase(it);
  auto& tx = bg_->Backend()->batch_tx();
  tx.Lock();
  // The key must match the bytes Activate wrote, which holds because the encoding depends only on
  // the member's two fields.
  tx.UnsafeDelete(kAlarmBucket, EncodeAlarmMember(m));
  tx.Unlock();
  return m;
}

std::vector<AlarmMember> AlarmStore::Get(AlarmType type) {
  base::MutexLock lock(mu_);
  std::vector<AlarmMember> out;
  for (const auto& [t, set] : types_) {
    // kNone acts as a wildcard and returns alarms of every type.
    if (type != AlarmType::kNone && t != type) continue;
    for (const auto& [id, m] : set) out.push_back(m);
  }
  return out;
}

}  // namespace unicorv::hoard::alarm
