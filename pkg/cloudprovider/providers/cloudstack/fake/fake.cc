/*
 * Answers CloudStack API requests from state held in memory, so that the provider can be tested
 * without a real cloud. Handle checks each request's signature with the provider's own
 * SignedQuery, records the command and runs the branch for it. Listing commands answer at once;
 * commands that change something go through Job_, which answers with a job ID whose result the
 * client fetches with queryAsyncJobResult. The change is made when the job starts, not when it is
 * polled. One mutex guards the state, shared by requests and the tests' own calls.
 */
#include "pkg/cloudprovider/providers/cloudstack/fake/fake.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/cloudstack/cloudstack.h"

namespace unicorv::pkg::cloudprovider::cloudstack::fake {
namespace {

// The key is the command in lower case: listZones gives {"listzonesresponse":...}. inner is
// inserted as it is, so it must already be valid JSON.
std::string Wrapped(const std::string& command, const std::string& inner) {
  return fmt::format(R"({{"{}response":{}}})", base::strings::ToLower(command), inner);
}

// The code serves both as the HTTP status and as the errorcode in the body.
base::http::Response Error(const std::string& command, int code, const std::string& text) {
  return fakecloud::Json(code, Wrapped(command, fmt::format(R"({{"errorcode":{},"cserrorcode":9999,"errortext":{}}})",
                                                            code, JsonQuote(text))));
}

// {"count":n,"<item>":[...]}, or {} for none as CloudStack answers.
std::string List(const std::string& item, const std::vector<std::string>& objects) {
  if (objects.empty()) return "{}";
  return fmt::format(R"({{"count":{},"{}":[{}]}})", objects.size(), item, fmt::join(objects, ","));
}

}  // namespace

base::Result<std::unique_ptr<CloudStack>> CloudStack::Start(const fakecloud::Pki& pki) {
  std::unique_ptr<CloudStack> f(new CloudStack());
  // The handler keeps this bare pointer. It stays good when f is returned, because moving a
  // unique_ptr does not move the object.
  CloudStack* raw = f.get();
  UNICORV_ASSIGN_OR_RETURN(f->server_, fakecloud::Server::Start(pki, [raw](auto& r, auto& w) { (void)w.Send(raw->Handle(r)); }));
  return f;
}

void CloudStack::AddVM(const std::string& id, const std::string& name, const std::string& network) {
  base::MutexLock l(mu_);
  vms_.push_back({id, name, network});
}
void CloudStack::AddNetwork(const std::string& id, const std::string& vpc) {
  base::MutexLock l(mu_);
  // An empty vpc stands for a network outside any VPC.
  networks_[id] = vpc;
}
void CloudStack::AddPublicIP(const std::string& id, const std::string& address) {
  base::MutexLock l(mu_);
  // Entered in ips_ but not in allocated_: the address can be listed and given rules, but
  // disassociateIpAddress refuses it.
  ips_[id] = address;
}
void CloudStack::AddProject(const std::string& id, const std::string& name) {
  base::MutexLock l(mu_);
  projects_[id] = name;
}
void CloudStack::FailJob(const std::string& command) {
  base::MutexLock l(mu_);
  // Stays set until the next job of this command, which uses it up; setting it twice before that
  // still fails one job.
  fail_.insert(command);
}

std::vector<std::string> CloudStack::Rules() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, r] : rules_) {
    out.push_back(fmt::format("{} {}:{}->{} {} {} [{}]", r.name, r.publicip, r.publicport, r.privateport, r.algorithm,
                              r.protocol, fmt::join(r.vms, ",")));
  }
  // Sorted as text, so the result does not depend on rule IDs; machines in the brackets keep the
  // order of assignment.
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> CloudStack::Allocated() const {
  base::MutexLock l(mu_);
  std::set<std::string> out;
  // at() throws on an unknown ID. It finds each one because associateIpAddress fills ips_ and
  // allocated_ together and a release leaves ips_ alone.
  for (const auto& id : allocated_) out.insert(ips_.at(id));
  return out;
}

std::vector<std::string> CloudStack::Commands() const {
  base::MutexLock l(mu_);
  return commands_;
}

int CloudStack::BadSignatures() const {
  base::MutexLock l(mu_);
  return bad_signatures_;
}

// Called with mu_ held. last_ok_ tells the caller whether to make its change and is overwritten by
// the next job, so it must be read under the same lock. Status 1 is success, 2 failure; an
// injected failure replaces the caller's result.
std::string CloudStack::Job_(const std::string& command, int status, std::string result) {
  last_ok_ = !fail_.erase(command);
  if (!last_ok_) {
    status = 2;
    result = R"({"errorcode":530,"errortext":"injected failure"})";
  }
  std::string id = fmt::format("job-{}", next_++);
  jobs_[id] = Job{0, status, std::move(result)};
  return Wrapped(command, fmt::format(R"({{"jobid":{}}})", JsonQuote(id)));
}

base::http::Response CloudStack::Handle(const base::http::ServerRequest& r) {
  base::strings::QueryValues q;
  if (!base::strings::ParseQuery(r.raw_query, q).ok()) return fakecloud::Json(400, "{}");
  // Absent and empty parameters both read as an empty string; of repeated ones the first counts.
  auto get = [&](const char* k) { return q.count(k) && !q[k].empty() ? q[k].front() : std::string(); };
  const std::string command = get("command");
  Params params;
  for (const auto& [k, vs] : q) {
    if (k == "signature") continue;
    for (const auto& v : vs) params.emplace_back(k, v);
  }
  std::string expected = SignedQuery(params, kSecretKey);
  // 11 is the length of "&signature=". What follows it is still escaped, so the received value,
  // decoded by the parser, is escaped again for the comparison.
  expected = expected.substr(expected.rfind("&signature=") + 11);
  base::MutexLock l(mu_);
  if (get("apiKey") != kApiKey || QueryEscape(get("signature")) != expected || get("response") != "json") {
    ++bad_signatures_;
    return Error(command, 401, "unable to verify user credentials and/or request signature");
  }
  commands_.push_back(command);
  auto ok = [&](const std::string& inner) { return fakecloud::Json(200, Wrapped(command, inner)); };
  auto rule_json = [](const Rule& x) {
    // The protocol goes out in lower case, while Rules() shows it as it was sent.
    return fmt::format(
        R"({{"id":{},"name":{},"algorithm":{},"publicip":{},"publicipid":{},"privateport":{},"publicport":{},"networkid":{},"protocol":{},"cidrlist":""}})",
        JsonQuote(x.id), JsonQuote(x.name), JsonQuote(x.algorithm), JsonQuote(x.publicip), JsonQuote(x.publicipid),
        JsonQuote(x.privateport), JsonQuote(x.publicport), JsonQuote(x.networkid), JsonQuote(base::strings::ToLower(x.protocol)));
  };
  auto rule = [&]() REQUIRES(mu_) -> Rule* {
    auto it = rules_.find(get("id"));
    return it == rules_.end() ? nullptr : &it->second;
  };

  if (command == "queryAsyncJobResult") {
    auto it = jobs_.find(get("jobid"));
    if (it == jobs_.end()) return Error(command, 431, "no such job");
    Job& j = it->second;
    // The first poll of each job says "still running", so a client has to poll at least twice.
    if (j.polls++ == 0) return ok(R"({"jobstatus":0})");
    return ok(fmt::format(R"({{"jobstatus":{},"jobresult":{}}})", j.status, j.result.empty() ? "{}" : j.result));
  }
  if (command == "listLoadBalancerRules") {
    std::vector<std::string> out;
    for (const auto& [id, x] : rules_) {
      // A substring match, so the answer may hold other services' rules; an empty keyword matches
      // every rule.
      if (x.name.find(get("keyword")) != std::string::npos) out.push_back(rule_json(x));
    }
    return ok(List("loadbalancerrule", out));
  }
  if (command == "listVirtualMachines") {
    std::vector<std::string> out;
    // Filters in the request are ignored, which leaves picking machines by name to the client.
    for (const auto& vm : vms_) {
      std::string nic = vm.network.empty() ? "" : fmt::format(R"(,"nic":[{{"id":"nic-{}","networkid":{}}}])", vm.id, JsonQuote(vm.network));
      out.push_back(fmt::format(R"({{"id":{},"name":{}{}}})", JsonQuote(vm.id), JsonQuote(vm.name), nic));
    }
    return ok(List("virtualmachine", out));
  }
  if (command == "listPublicIpAddresses") {
    std::vector<std::string> out;
    for (const auto& [id, addr] : ips_) {
      if (addr == get("ipaddress")) out.push_back(fmt::format(R"({{"id":{},"ipaddress":{}}})", JsonQuote(id), JsonQuote(addr)));
    }
    return ok(List("publicipaddress", out));
  }
  if (command == "listProjects") {
    std::vector<std::string> out;
    for (const auto& [id, name] : projects_) {
      if (name == get("name")) out.push_back(fmt::format(R"({{"id":{},"name":{}}})", JsonQuote(id), JsonQuote(name)));
    }
    return ok(List("project", out));
  }
  if (command == "listNetworks") {
    if (get("id").empty()) return Error(command, 431, "Unable to execute API command listnetworks due to invalid value");
    if (!get("projectid").empty() && !projects_.count(get("projectid"))) return Error(command, 431, "invalid project");
    auto it = networks_.find(get("id"));
    // An unknown ID gives an empty answer, not an error.
    if (it == networks_.end()) return ok("{}");
    return ok(List("network", {fmt::format(R"({{"id":{},"vpcid":{}}})", JsonQuote(it->first), JsonQuote(it->second))}));
  }
  if (command == "associateIpAddress") {
    // Equal emptiness means that both were given or neither.
    if (get("networkid").empty() == get("vpcid").empty()) return Error(command, 431, "give one of networkid and vpcid");
    int n = next_++;
    std::string id = fmt::format("ip-{}", n), addr = fmt::format("203.0.113.{}", n % 250 + 1);
    std::string result = fmt::format(R"({{"ipaddress":{{"id":{},"ipaddress":{}}}}})", JsonQuote(id), JsonQuote(addr));
    std::string answer = Job_(command, 1, result);
    if (last_ok_) {  // not an injected failure
      ips_[id] = addr;
      allocated_.insert(id);
    }
    return fakecloud::Json(200, answer);
  }
  if (command == "disassociateIpAddress") {
    if (!allocated_.count(get("id"))) return Error(command, 431, "no such allocated address");
    std::string answer = Job_(command, 1, R"({"success":true})");
    if (last_ok_) allocated_.erase(get("id"));
    return fakecloud::Json(200, answer);
  }
  if (command == "createLoadBalancerRule") {
    if (!ips_.count(get("publicipid"))) return Error(command, 431, "no such public address");
    if (!networks_.count(get("networkid"))) return Error(command, 431, "no such network");
    if (get("openfirewall") != "false") return Error(command, 431, "the fake expects openfirewall=false");
    for (const auto& [id, x] : rules_) {
      // The protocol is not compared, so TCP and UDP on one port of an address collide.
      if (x.publicipid == get("publicipid") && x.publicport == get("publicport")) {
        return Error(command, 431, "the public port is taken by rule " + x.name);
      }
    }
    // Filled by position, so the values must follow the order of the struct's fields. The lookup
    // in ips_ cannot insert, as the ID was checked above.
    Rule x{fmt::format("lb-{}", next_++), get("name"),       get("algorithm"), ips_[get("publicipid")], get("publicipid"),
           get("privateport"),             get("publicport"), get("networkid"), get("protocol"),         {}};
    std::string answer = Job_(command, 1, fmt::format(R"({{"loadbalancer":{}}})", rule_json(x)));
    if (last_ok_) rules_[x.id] = x;
    return fakecloud::Json(200, answer);
  }
  // Null when the ID is unknown or absent; the branches below check it before use.
  Rule* x = rule();
  if (command == "listLoadBalancerRuleInstances") {
    if (!x) return Error(command, 431, "no such rule");
    std::vector<std::string> out;
    for (const auto& id : x->vms) out.push_back(fmt::format(R"({{"id":{}}})", JsonQuote(id)));
    return ok(List("loadbalancerruleinstance", out));
  }
  if (command == "updateLoadBalancerRule" || command == "deleteLoadBalancerRule" ||
      command == "assignToLoadBalancerRule" || command == "removeFromLoadBalancerRule") {
    if (!x) return Error(command, 431, "no such rule");
    std::string answer = Job_(command, 1, R"({"success":true})");
    if (!last_ok_) return fakecloud::Json(200, answer);
    std::vector<std::string> ids;
    // Splits at commas: "vm-1,vm-2" gives 0 to 4 and 5 to 9, then b = 10 exceeds the size 9 and
    // ends the loop. The second condition keeps an empty parameter from yielding one empty ID.
    for (size_t b = 0, e; b <= get("virtualmachineids").size() && !get("virtualmachineids").empty(); b = e + 1) {
      e = get("virtualmachineids").find(',', b);
      if (e == std::string::npos) e = get("virtualmachineids").size();
      ids.push_back(get("virtualmachineids").substr(b, e - b));
    }
    // Nothing else is updated: new ports or a new protocol take a delete and a create.
    if (command == "updateLoadBalancerRule") x->algorithm = get("algorithm");
    // x dangles from here on; the checks below are for other commands and do not touch it.
    if (command == "deleteLoadBalancerRule") rules_.erase(x->id);
    // Duplicates are kept, so a machine assigned twice shows up twice in Rules().
    if (command == "assignToLoadBalancerRule") x->vms.insert(x->vms.end(), ids.begin(), ids.end());
    if (command == "removeFromLoadBalancerRule") {
      std::erase_if(x->vms, [&](const std::string& v) { return std::find(ids.begin(), ids.end(), v) != ids.end(); });
    }
    return fakecloud::Json(200, answer);
  }
  return Error(command, 432, "The given command does not exist or it is not available for user");
}

}  // namespace unicorv::pkg::cloudprovider::cloudstack::fake
