/*
 * Turns each committed version-2 request into a call on the key tree or on the membership.
 * ApplyV2Request picks the applier's method from the request's method string, and FromTree folds
 * what the tree returns into a V2Response. Put alone can reach the membership, and only when the
 * request carries no condition on the previous state. The applier holds nothing but two borrowed
 * pointers, so the outcome rests on the request and on what the tree and the membership hold.
 */
#include "hoard/hoardserver/v2_apply.h"

#include <rapidjson/document.h>

#include <cctype>
#include <string_view>

#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/membership/store.h"
#include "hoard/pkg/types/url.h"

namespace unicorv::hoard::hoardserver {

namespace {

using ::hoardserverpb::Request;

V2Response FromTree(error::ErrorOr<store::EventPtr> r) {
  V2Response out;
  if (r.ok()) {
    out.Event = std::move(*r);
  } else {
    out.StoreErr = r.error();
  }
  return out;
}

class ApplierV2Store : public ApplierV2 {
 public:
  ApplierV2Store(store::Store* tree, V2Cluster* cluster) : store_(tree), cluster_(cluster) {}

  V2Response Delete(const Request& r) override {
    // Index 0 and an empty value both mean no condition. Either one set selects the compare form,
    // which takes neither dir nor recursive.
    if (r.previndex() > 0 || !r.prevvalue().empty()) {
      return FromTree(store_->CompareAndDelete(r.path(), r.prevvalue(), r.previndex()));
    }
    return FromTree(store_->Delete(r.path(), r.dir(), r.recursive()));
  }

  V2Response Post(const Request& r) override {
    // The true makes the tree name a new child under the path by its index, where Put passes false
    // to create the path itself.
    return FromTree(store_->Create(r.path(), r.dir(), r.val(), true, TTLOptionsOf(r)));
  }

  V2Response Put(const Request& r) override {
    auto opts = TTLOptionsOf(r);
    // Presence counts here, not just the value: absent sets no condition, while an explicit false
    // means create only.
    if (r.has_prevexist()) {
      if (r.prevexist()) {
        if (r.previndex() == 0 && r.prevvalue().empty()) return FromTree(store_->Update(r.path(), r.val(), opts));
        return FromTree(store_->CompareAndSwap(r.path(), r.prevvalue(), r.previndex(), r.val(), opts));
      }
      return FromTree(store_->Create(r.path(), r.dir(), r.val(), false, opts));
    }
    if (r.previndex() > 0 || !r.prevvalue().empty()) {
      return FromTree(store_->CompareAndSwap(r.path(), r.prevvalue(), r.previndex(), r.val(), opts));
    }
    if (IsMemberAttributesPath(r.path())) {
      // Only the server writes under "/0": a value it cannot read means the
      // log itself is wrong.
      std::string_view p = r.path();
      // "/0/members/1a2b/attributes" becomes "/0/members/1a2b", from which the id 0x1a2b is read.
      // The path check above makes sure that the suffix is there to remove.
      p.remove_suffix(std::string_view("/attributes").size());
      uint64_t id = membership::MustParseMemberIDFromKey(p);
      rapidjson::Document d;
      d.Parse(r.val().c_str(), r.val().size());
      if (d.HasParseError() || !d.IsObject()) {
        base::LogFatal("unmarshal {} should never fail: invalid member attributes", types::Quote(r.val()));
      }
      // A missing name or clientURLs, or a null clientURLs, leaves the empty default; only a wrong
      // type is fatal.
      std::string name;
      std::vector<std::string> urls;
      auto n = d.FindMember("name");
      if (n != d.MemberEnd()) {
        if (!n->value.IsString()) base::LogFatal("unmarshal {} should never fail: bad name", types::Quote(r.val()));
        name.assign(n->value.GetString(), n->value.GetStringLength());
      }
      auto c = d.FindMember("clientURLs");
      if (c != d.MemberEnd() && !c->value.IsNull()) {
        if (!c->value.IsArray()) base::LogFatal("unmarshal {} should never fail: bad clientURLs", types::Quote(r.val()));
        for (const auto& u : c->value.GetArray()) {
          if (!u.IsString()) base::LogFatal("unmarshal {} should never fail: bad clientURLs", types::Quote(r.val()));
          urls.emplace_back(u.GetString(), u.GetStringLength());
        }
      }
      cluster_->UpdateAttributes(id, name, urls);
      // An empty answer counts as ok(), so callers must expect success without an Event here.
      return {};
    }
    if (r.path() == kStoreClusterVersionKey) {
      auto v = version::SemVer::Parse(r.val());
      if (!v) base::LogFatal("invalid cluster version {} in the log", types::Quote(r.val()));
      cluster_->SetVersion(*v);
      return {};
    }
    return FromTree(store_->Set(r.path(), r.dir(), r.val(), opts));
  }

  V2Response QGet(const Request& r) override { return FromTree(store_->Get(r.path(), r.recursive(), r.sorted())); }

  V2Response Sync(const Request& r) override {
    // The cutoff is the time carried in the request, not a local clock's, so applying the same
    // entry again uses the same cutoff.
    store_->DeleteExpiredKeys(store::Time(std::chrono::nanoseconds(r.time())));
    return {};
  }

 private:
  store::Store* const store_;
  V2Cluster* const cluster_;
};

}  // namespace

bool IsMemberAttributesPath(const std::string& path) {
  constexpr std::string_view kPrefix = "/0/members/";
  constexpr std::string_view kSuffix = "/attributes";
  std::string_view p = path;
  // The <= demands at least one id character and keeps the lengths below from wrapping.
  // "/0/members/attributes" has both prefix and suffix, but they share a slash, so it is turned
  // away here.
  if (p.size() <= kPrefix.size() + kSuffix.size() || p.substr(0, kPrefix.size()) != kPrefix ||
      p.substr(p.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  std::string_view id = p.substr(kPrefix.size(), p.size() - kPrefix.size() - kSuffix.size());
  // Sixteen hex digits are 64 bits, the most a uint64_t id can hold.
  if (id.size() > 16) return false;
  for (char ch : id) {
    // isxdigit is undefined for negative values, which a plain char may have.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

store::TTLOptionSet TTLOptionsOf(const Request& r) {
  store::TTLOptionSet o;
  o.Refresh = r.has_refresh() && r.refresh();
  // For 0 ExpireTime stays unset, rather than becoming the epoch itself.
  if (r.expiration() != 0) o.ExpireTime = store::Time(std::chrono::nanoseconds(r.expiration()));
  return o;
}

std::unique_ptr<ApplierV2> NewApplierV2(store::Store* tree, V2Cluster* cluster) {
  return std::make_unique<ApplierV2Store>(tree, cluster);
}

V2Response ApplyV2Request(ApplierV2& a, const Request& r) {
  const std::string& m = r.method();
  if (m == "POST") return a.Post(r);
  if (m == "PUT") return a.Put(r);
  if (m == "DELETE") return a.Delete(r);
  if (m == "QGET") return a.QGet(r);
  if (m == "SYNC") return a.Sync(r);
  V2Response out;
  out.Err = ErrUnknownMethod();
  return out;
}

}  // namespace unicorv::hoard::hoardserver
