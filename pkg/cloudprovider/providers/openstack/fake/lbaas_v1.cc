// LBaaS v1 objects of the fake: pools with their member and monitor IDs,
// members, health monitors associated with pools, and VIPs on a port of
// their own, under /network/v2.0/lb/. Kept in the LBaaS store as
// "lb/<collection>".
#include <fmt/format.h>

#include <algorithm>

#include "base/strings/url.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/fake/fake.h"

namespace unicorv::pkg::cloudprovider::openstack::fake {
namespace {

namespace bh = base::http::bh;

// Answers LBaaS v1 requests from JSON texts held in lbaas_, one map of ID to record per
// collection. LbaasV1 splits the path, then tries in turn the association of monitors with a pool,
// creation, access by ID and listing. Records point at each other by ID: a pool lists its members
// and monitors and names its VIP, while members and VIPs carry a pool_id, so creating or deleting
// one of these also rewrites the pool's text. Edits parse the text, change it and write it back.
// The caller holds mu_ throughout.
base::http::Response V1Error(int code, const std::string& message) {
  return fakecloud::Json(code, fmt::format(R"({{"NeutronError":{{"type":"LbaasError","message":{},"detail":""}}}})",
                                           JsonQuote(message)));
}

// Adds or removes `id` in the string array `key` of the record `text`.
std::string EditList(const std::string& text, const char* key, const std::string& id, bool add) {
  // The record must already have `key` as an array, since rapidjson's operator[] asserts on a
  // missing member. Pools meet this because creation gives them both lists, empty.
  auto doc = ParseJson(text);
  auto& a = doc.GetAllocator();
  auto& list = doc[key];
  if (add) {
    list.PushBack(rapidjson::Value(id.c_str(), a), a);
  } else {
    for (auto it = list.Begin(); it != list.End(); ++it) {
      if (it->IsString() && it->GetString() == id) {
        // Erase moves the later elements down under `it`, so the loop leaves at the first match.
        // An ID that is not listed changes nothing.
        list.Erase(it);
        break;
      }
    }
  }
  return JsonText(doc);
}

bool HasInList(const std::string& text, const char* key, const std::string& id) {
  auto doc = ParseJson(text);
  if (!doc.IsObject() || !doc.HasMember(key) || !doc[key].IsArray()) return false;
  for (const auto& v : doc[key].GetArray()) {
    if (v.IsString() && v.GetString() == id) return true;
  }
  return false;
}

}  // namespace

base::http::Response FakeOpenStack::LbaasV1(base::http::ServerRequest& r, const std::string& rest) {
  std::vector<std::string> parts;
  // Splits at each slash, and `<=` keeps an empty last part. "lb/pools/pool-1" gives "lb",
  // "pools", "pool-1"; "lb/pools/" gives an empty third part, which then counts as no ID and
  // addresses the collection.
  for (size_t b = 0, e; b <= rest.size(); b = e + 1) {
    e = rest.find('/', b);
    if (e == std::string::npos) e = rest.size();
    parts.push_back(rest.substr(b, e - b));
  }
  // parts: "lb", collection[, id[, "health_monitors"[, monitor]]]
  if (parts.size() < 2) return V1Error(404, "no such path");
  const std::string coll = parts[1], id = parts.size() > 2 ? parts[2] : "";
  const std::string single = coll == "health_monitors" ? "health_monitor" : coll.substr(0, coll.size() - 1);
  auto& store = lbaas_["lb/" + coll];
  // For the pools collection this is the same map as `store`. References into a std::map survive
  // later insertions, so both stay valid while lbaas_ gains collections.
  auto& pools = lbaas_["lb/pools"];
  const auto method = r.msg.method();
  auto body = ParseJson(r.msg.body());

  // Must come before the access by ID below, which looks at the pool's ID alone and would answer
  // such a POST with the pool itself.
  if (coll == "pools" && parts.size() >= 4 && parts[3] == "health_monitors") {
    auto p = pools.find(id);
    if (p == pools.end()) return V1Error(404, "Pool " + id + " could not be found");
    if (method == bh::verb::post) {
      std::string mid = body.IsObject() && body.HasMember("health_monitor") ? JsonStr(body["health_monitor"], "id") : "";
      if (!lbaas_["lb/health_monitors"].contains(mid)) return V1Error(404, "Monitor " + mid + " could not be found");
      p->second = EditList(p->second, "health_monitors", mid, true);
      return fakecloud::Json(201, R"({"health_monitor":{}})");
    }
    const std::string mid = parts.size() > 4 ? parts[4] : "";
    if (method == bh::verb::delete_ && HasInList(p->second, "health_monitors", mid)) {
      p->second = EditList(p->second, "health_monitors", mid, false);
      return fakecloud::Reply(204, "", "application/json");
    }
    return V1Error(404, "Monitor " + mid + " is not associated with pool " + id);
  }

  if (method == bh::verb::post && id.empty()) {
    if (!body.IsObject() || !body.HasMember(single.c_str()) || !body[single.c_str()].IsObject()) {
      return V1Error(400, "request without " + single);
    }
    rapidjson::Document rec;
    rec.CopyFrom(body[single.c_str()], rec.GetAllocator());
    auto& a = rec.GetAllocator();
    // One counter serves all collections here, so a pool and then its member become pool-1 and
    // member-2 on a fresh counter. It advances before the checks below, so a refused creation
    // still uses up a number.
    const std::string new_id = fmt::format("{}-{}", single, ++next_id_);
    rec.AddMember("id", rapidjson::Value(new_id.c_str(), a), a);
    if (coll == "pools") {
      if (JsonStr(rec, "protocol").empty() || JsonStr(rec, "lb_method").empty()) {
        return V1Error(400, "a pool needs a protocol and an lb_method");
      }
      // Later edits index these three members without looking for them first, so every pool has to
      // start with them. An empty vip_id means the pool has no VIP.
      rec.AddMember("members", rapidjson::Value(rapidjson::kArrayType), a);
      rec.AddMember("health_monitors", rapidjson::Value(rapidjson::kArrayType), a);
      rec.AddMember("vip_id", "", a);
    } else if (coll == "members" || coll == "vips") {
      auto p = pools.find(JsonStr(rec, "pool_id"));
      if (p == pools.end()) return V1Error(404, "Pool " + JsonStr(rec, "pool_id") + " could not be found");
      // Checked before the pool is touched, so a refused member never shows up in the pool's list.
      if (!rec.HasMember("protocol_port") || !rec["protocol_port"].IsInt()) return V1Error(400, "protocol_port is required");
      if (coll == "members") {
        p->second = EditList(p->second, "members", new_id, true);
      } else {
        if (JsonStr(rec, "subnet_id").empty()) return V1Error(400, "subnet_id is required");
        // A pool takes one VIP at most; the vip_id written below is what makes a second one fail
        // with 409.
        if (!JsonStr(ParseJson(p->second), "vip_id").empty()) return V1Error(409, "the pool has a VIP already");
        if (!rec.HasMember("address")) {
          rec.AddMember("address", rapidjson::Value(fmt::format("10.0.8.{}", next_id_).c_str(), a), a);
        }
        rec.AddMember("port_id", rapidjson::Value(("vip-port-" + new_id).c_str(), a), a);
        auto pd = ParseJson(p->second);
        pd["vip_id"].SetString(new_id.c_str(), pd.GetAllocator());
        p->second = JsonText(pd);
      }
    } else if (coll == "health_monitors") {
      for (const char* k : {"delay", "timeout", "max_retries"}) {
        if (!rec.HasMember(k) || !rec[k].IsInt64() || rec[k].GetInt64() <= 0) return V1Error(400, fmt::format("{} must be positive", k));
      }
      // Runs after the loop has shown both to be positive integers, as GetInt64 needs. Delay 5
      // with timeout 5 passes, delay 5 with timeout 10 is refused.
      if (rec["delay"].GetInt64() < rec["timeout"].GetInt64()) return V1Error(400, "delay must not be below timeout");
    } else {
      return V1Error(404, "no such collection " + coll);
    }
    store[new_id] = JsonText(rec);
    return fakecloud::Json(201, fmt::format(R"({{"{}":{}}})", single, store[new_id]));
  }

  if (!id.empty()) {
    auto it = store.find(id);
    if (it == store.end()) return V1Error(404, single + " " + id + " could not be found");
    if (method == bh::verb::delete_) {
      auto rec = ParseJson(it->second);
      // Sets the order of teardown: the VIP goes before its pool, and a monitor goes once no pool
      // lists it, either by dissociation or because the pool is gone.
      if (coll == "pools" && !JsonStr(rec, "vip_id").empty()) return V1Error(409, "Pool " + id + " is in use by a VIP");
      if (coll == "health_monitors") {
        for (const auto& [pid, text] : pools) {
          if (HasInList(text, "health_monitors", id)) return V1Error(409, "Monitor " + id + " is in use");
        }
      }
      // The pool may be gone already, since having members does not stop its deletion; then there
      // is no list to correct.
      if (auto p = pools.find(JsonStr(rec, "pool_id")); p != pools.end() && coll == "members") {
        p->second = EditList(p->second, "members", id, false);
      }
      if (auto p = pools.find(JsonStr(rec, "pool_id")); p != pools.end() && coll == "vips") {
        auto pd = ParseJson(p->second);
        pd["vip_id"].SetString("", pd.GetAllocator());
        p->second = JsonText(pd);
      }
      store.erase(it);
      return fakecloud::Reply(204, "", "application/json");
    }
    if (method == bh::verb::put) {
      if (!body.IsObject() || !body.HasMember(single.c_str()) || !body[single.c_str()].IsObject()) {
        return V1Error(400, "update without " + single);
      }
      auto rec = ParseJson(it->second);
      auto& a = rec.GetAllocator();
      for (auto& m : body[single.c_str()].GetObject()) {
        // A refusal part way through the fields leaves the stored record as it was, because the
        // changes go to the parsed copy and are written back only after the loop.
        for (const char* fixed : {"protocol_port", "address", "subnet_id", "protocol", "pool_id"}) {
          if (m.name.GetString() == std::string(fixed)) return V1Error(400, std::string(fixed) + " cannot be updated");
        }
        rapidjson::Value v(m.value, a);
        if (rec.HasMember(m.name.GetString())) {
          rec[m.name.GetString()] = v;
        } else {
          rec.AddMember(rapidjson::Value(m.name.GetString(), a), v, a);
        }
      }
      it->second = JsonText(rec);
    }
    return fakecloud::Json(200, fmt::format(R"({{"{}":{}}})", single, it->second));
  }

  std::vector<std::string> items;
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  // The map is ordered by ID as text, so pool-10 comes before pool-2. Filtering happens before
  // paging, so pages are cut from the matching records only.
  for (const auto& [rid, text] : store) {
    if (MatchesQuery(ParseJson(text), q)) items.push_back(text);
  }
  return PageOf(items, coll, Url() + r.path, r.raw_query, o_.page_size);
}

}  // namespace unicorv::pkg::cloudprovider::openstack::fake
