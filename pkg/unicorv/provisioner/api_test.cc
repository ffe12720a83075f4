/*
 * Checks the requests the clientset-backed API sends, against a local HTTP server that records
 * them. Server answers lists with canned events and watches with an empty body, and turns each
 * request into a Seen value. The test makes one API call per case, then compares the recorded
 * requests, in order, with the expected ones. What is tested is thus the path, selector and start
 * version on the wire, not the events a watch delivers.
 */
#include "pkg/unicorv/provisioner/api.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/strings/url.h"

namespace unicorv::pkg::unicorv::provisioner {
namespace {

namespace bh = base::http::bh;

// One request as the server saw it: path, whether it watched, and its
// selector's terms (sorted) and start version.
struct Seen {
  std::string path;
  bool watch = false;
  std::vector<std::string> selector;
  std::string version;
  // Lets a whole vector of requests be compared at once, so a missing, extra or reordered request
  // fails the test.
  bool operator==(const Seen&) const = default;
};

// Gives a failed comparison a readable form of the request.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.path << (s.watch ? " watch" : " list") << " from \"" << s.version << "\":";
  for (const auto& t : s.selector) os << " " << t;
  return os;
}

// Sorting makes the comparison independent of the order in which the client joins its terms:
// "b=2,a=1" gives "a=1", "b=2". An empty selector gives no terms.
std::vector<std::string> Terms(std::string_view selector) {
  std::vector<std::string> out;
  while (!selector.empty()) {
    size_t comma = selector.find(',');
    out.emplace_back(selector.substr(0, comma));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last term would be added again without end.
    if (comma == std::string_view::npos) break;
    selector.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Serves claim and event lists (`listed` gives the events' versions, or
// fails the list when it is "fail") and empty watches; keeps what it saw.
class Server {
 public:
  explicit Server(std::vector<std::string> listed) : listed_(std::move(listed)) {}

  std::shared_ptr<API> Api() {
    client::rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return NewClientsetAPI(*client::corvane::Clientset::NewForConfig(c));
  }
  std::vector<Seen> seen() {
    base::MutexLock l(mu_);
    return seen_;
  }

 private:
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    std::string target(r.msg.target());
    size_t q = target.find('?');
    base::strings::QueryValues query;
    if (q != std::string::npos) (void)base::strings::ParseQuery(std::string_view(target).substr(q + 1), query);
    // The first value of a query key, or empty when the key is absent, so "no version" and "empty
    // version" look the same in Seen.
    auto one = [&](const std::string& k) { return query.count(k) ? query[k].front() : std::string(); };
    Seen s{target.substr(0, q), one("watch") == "true", Terms(one("fieldSelector")), one("resourceVersion")};
    {
      // Recorded before the answer goes out, so a call that has received its answer already has
      // its request in seen().
      base::MutexLock l(mu_);
      seen_.push_back(s);
    }
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    if (!s.watch) {
      if (listed_ == std::vector<std::string>{"fail"}) {
        res.result(bh::status::internal_server_error);
        res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"down","code":500})";
      } else {
        std::string items;
        for (const auto& v : listed_) {
          // Versions "5" and "7" become items e5 and e7.
          items += std::string(items.empty() ? "" : ",") + R"({"metadata":{"name":"e)" + v +
                   R"(","namespace":"default","resourceVersion":")" + v + R"("}})";
        }
        // The list's own version, 99, differs from the items' versions in the test, so a watch
        // started from it instead of from the last item would show up.
        res.body() = R"({"kind":"EventList","apiVersion":"v1","metadata":{"resourceVersion":"99"},"items":[)" +
                     items + "]}";
      }
    }
    (void)w.Send(std::move(res));
  }

  std::vector<std::string> listed_;
  base::Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  // Declared last so that it is built after, and destroyed before, the fields its handler uses.
  base::http::testing::TestServer server_{
      [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }};
};

v1::PersistentVolumeClaim Claim() {
  v1::PersistentVolumeClaim c;
  c.ObjectMeta.Namespace = "default";
  c.ObjectMeta.Name = "data";
  c.ObjectMeta.UID = "u1";
  c.ObjectMeta.ResourceVersion = "42";
  return c;
}

// A lock operation hears only of the claim itself and of the outcome events
// recorded after it started: the events are listed first and watched from
// the last one listed, so an outcome recorded before (of an earlier attempt)
// ends nothing.
TEST(ClientsetAPITest, WatchesTheClaimAndOnlyItsLaterOutcomeEvents) {
  // In sorted order, as Terms returns them.
  const std::vector<std::string> event_terms = {
      "involvedObject.kind=PersistentVolumeClaim", "involvedObject.name=data", "involvedObject.namespace=default",
      "involvedObject.uid=u1", "reason=ProvisioningSucceeded", "type=Normal"};
  const std::string events = "/api/v1/namespaces/default/events";
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    bool opens;
    std::vector<Seen> want;
  };
  for (const auto& c : std::vector<Case>{
           {"earlier events", {"5", "7"}, true, {{events, false, event_terms, ""}, {events, true, event_terms, "7"}}},
           {"none yet", {}, true, {{events, false, event_terms, ""}, {events, true, event_terms, ""}}},
           {"list fails", {"fail"}, false, {{events, false, event_terms, ""}}},
       }) {
    SCOPED_TRACE(c.name);
    Server server(c.listed);
    auto [w, err] = server.Api()->WatchClaimEvents(Claim(), "Normal", "ProvisioningSucceeded");
    // A failed list must surface as an error, and the single expected request shows that no watch
    // was tried after it.
    EXPECT_EQ(!err, c.opens) << (err ? err.Text() : "");
    if (w) w->Stop();
    EXPECT_EQ(server.seen(), c.want);
  }

  // The claim's watch needs no list first: it starts from version 42, which the claim carries.
  Server server({});
  auto [w, err] = server.Api()->WatchClaim(Claim());
  ASSERT_FALSE(err) << err.Text();
  w->Stop();
  EXPECT_EQ(server.seen(),
            (std::vector<Seen>{{"/api/v1/namespaces/default/persistentvolumeclaims", true, {"metadata.name=data"}, "42"}}));
}

}  // namespace
}  // namespace unicorv::pkg::unicorv::provisioner
