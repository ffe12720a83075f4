/*
 * Runs one shared scenario against the endpoints lock and the configmaps lock, over HTTP to an
 * in-process server that holds a single object. FakeAPI gives every accepted write a new resource
 * version and refuses an update that carries an old one, which is how two candidates are made to
 * race. FakeRecorder keeps the events the lock emits so that they can be compared field by field.
 * The steps of CheckLock build on each other: each one starts from the object and version the
 * previous one left in the server, so their order matters.
 */
#include "client/tools/leaderelection/resourcelock/interface.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::tools::leaderelection::resourcelock {
namespace {

namespace bh = base::http::bh;
namespace v1 = ::unicorv::pkg::api::v1;
namespace apierrors = ::unicorv::machinery::api::errors;

// Doubled braces are fmt escapes and print as single ones, so the result is a plain JSON object
// with the reason and code filled in.
std::string StatusBody(int code, const std::string& reason) {
  return fmt::format(R"({{"kind":"Status","apiVersion":"v1","status":"Failure","reason":"{}","code":{}}})", reason,
                     code);
}

// One stored object of kind T at /api/v1/namespaces/ns/<resource>/lock, with
// the API server's resource-version check on update.
template <typename T>
class FakeAPI {
 public:
  // The server's handler captures this and passes method, target and body to Serve, which takes
  // the lock itself. The 11 is Beast's notation for HTTP/1.1.
  FakeAPI(std::string kind, std::string resource)
      : kind_(std::move(kind)),
        path_("/api/v1/namespaces/ns/" + std::move(resource)),
        server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          auto [status, body] = Serve(std::string(r.msg.method_string()), std::string(r.msg.target()), r.msg.body());
          base::http::Response res{static_cast<bh::status>(status), 11};
          res.set(bh::field::content_type, "application/json");
          res.body() = std::move(body);
          (void)w.Send(std::move(res));
        }) {}

  std::shared_ptr<corvane::Clientset> Client() {
    rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return *corvane::Clientset::NewForConfig(c);
  }
  // Stores an object behind the clients' backs. The version still moves on, so a lock that read
  // before this call holds a stale version and must read again before it can update.
  void Put(T obj) {
    base::MutexLock l(mu_);
    obj.ObjectMeta.ResourceVersion = std::to_string(++version_);
    stored_ = std::move(obj);
  }
  std::optional<T> Stored() {
    base::MutexLock l(mu_);
    return stored_;
  }

 private:
  // Only the GET branch comes before decoding, since a GET has no object to decode. For other
  // methods a body that does not parse answers 400 whatever the path is.
  std::pair<int, std::string> Serve(const std::string& method, const std::string& target, const std::string& body) {
    base::MutexLock l(mu_);
    if (method == "GET" && target == path_ + "/lock") {
      if (!stored_) return {404, StatusBody(404, "NotFound")};
      return {200, Encode(*stored_)};
    }
    T in;
    if (!machinery::reflect::FromJson(body, &in).ok()) return {400, StatusBody(400, "BadRequest")};
    if (method == "POST" && target == path_) {
      // Creation never overwrites: a second POST is refused until the fake is built anew, as
      // nothing here deletes the object.
      if (stored_) return {409, StatusBody(409, "AlreadyExists")};
      in.ObjectMeta.ResourceVersion = std::to_string(++version_);
      stored_ = in;
      return {201, Encode(in)};
    }
    if (method == "PUT" && target == path_ + "/lock") {
      // The update must name exactly the version now stored. An update while nothing is stored is
      // answered as a conflict too, not as NotFound.
      if (!stored_ || in.ObjectMeta.ResourceVersion != stored_->ObjectMeta.ResourceVersion) {
        return {409, StatusBody(409, "Conflict")};
      }
      in.ObjectMeta.ResourceVersion = std::to_string(++version_);
      stored_ = in;
      return {200, Encode(in)};
    }
    return {404, StatusBody(404, "NotFound")};
  }
  // Takes a copy, so kind and API version appear in the reply while the stored object stays as the
  // client sent it.
  std::string Encode(T obj) {
    obj.TypeMeta.Kind = kind_;
    obj.TypeMeta.APIVersion = "v1";
    return *machinery::reflect::ToJson(obj);
  }

  const std::string kind_, path_;
  base::Mutex mu_;
  std::optional<T> stored_ GUARDED_BY(mu_);
  int version_ GUARDED_BY(mu_) = 0;
  // Declared last, so it is built after the state its handler uses and destroyed before it.
  base::http::testing::TestServer server_;
};

struct Recorded {
  std::string kind, name, type, reason, message;
};

// Flattens each event to strings at the time of the call, so no reference to the object is kept.
// An object that is neither of the two kinds is recorded with empty kind and name.
class FakeRecorder final : public record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object& o, const std::string& type, const std::string& reason,
             const std::string& message) override {
    std::string kind, name;
    if (const auto* e = o.As<v1::Endpoints>()) kind = e->TypeMeta.Kind, name = e->ObjectMeta.Name;
    if (const auto* c = o.As<v1::ConfigMap>()) kind = c->TypeMeta.Kind, name = c->ObjectMeta.Name;
    base::MutexLock l(mu_);
    events_.push_back({kind, name, type, reason, message});
  }
  // The given time is dropped; a past event is recorded just like a current one.
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  std::vector<Recorded> Events() {
    base::MutexLock l(mu_);
    return events_;
  }

 private:
  base::Mutex mu_;
  std::vector<Recorded> events_ GUARDED_BY(mu_);
};

// All times are fixed, so two calls with the same arguments give equal records, and the checks can
// build the expected value again instead of keeping the first.
LeaderElectionRecord Record(const std::string& holder, int transitions) {
  LeaderElectionRecord r;
  r.HolderIdentity = holder;
  r.LeaseDurationSeconds = 15;
  r.AcquireTime = r.RenewTime = metav1::Time::Unix(1500000000, 0);
  r.LeaderTransitions = transitions;
  return r;
}

// Both kinds keep the record in the same annotation of their object, write
// only into the object they last read or created, and lose a race to a
// writer that came between.
template <typename T>
void CheckLock(const std::string& kind, const std::string& resource, const std::string& event_kind) {
  SCOPED_TRACE(kind);
  // Two kinds are in play: `kind` selects the lock type in New, while `event_kind` is the object's
  // own Kind, which the fake writes into replies and the recorded event must show.
  FakeAPI<T> api(event_kind, resource);
  auto recorder = std::make_shared<FakeRecorder>();
  auto a = New(kind, "ns", "lock", api.Client(), {"host-a", recorder});
  ASSERT_TRUE(a.ok()) << a.status().message();
  auto& lock = **a;
  EXPECT_EQ(lock.Describe(), "ns/lock");
  EXPECT_EQ(lock.Identity(), "host-a");

  // Nothing read or created yet: nothing to write into, and no request.
  EXPECT_EQ(lock.Update(Record("host-a", 0)).Text(), "endpoint not initialized, call get or create first");
  EXPECT_FALSE(api.Stored());
  auto [none, missing] = lock.Get();
  EXPECT_TRUE(apierrors::IsNotFound(missing)) << missing.Text();

  // An Error converts to true when it is set, so ASSERT_FALSE here means that the call succeeded.
  // The object now has version 1.
  ASSERT_FALSE(lock.Create(Record("host-a", 0)));
  auto stored = api.Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ObjectMeta.Annotations.at(kLeaderElectionRecordAnnotationKey),
            *EncodeRecord(Record("host-a", 0)));
  auto [read, err] = lock.Get();
  ASSERT_FALSE(err) << err.Text();
  // Reading back gives an equal record, so encoding into the annotation and decoding from it lose
  // nothing.
  EXPECT_EQ(read, Record("host-a", 0));

  lock.RecordEvent("became leader");
  auto events = recorder->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, event_kind);
  EXPECT_EQ(events[0].name, "lock");
  EXPECT_EQ(events[0].type, "Normal");
  EXPECT_EQ(events[0].reason, "LeaderElection");
  EXPECT_EQ(events[0].message, "host-a became leader");

  // A second candidate reads, the first renews in between: the second's
  // write carries a stale version and is refused as a conflict.
  auto b = New(kind, "ns", "lock", api.Client(), {"host-b", nullptr});
  ASSERT_TRUE(b.ok());
  // This read is what lets the second lock update at all, and it pins version 1. The renewal on
  // the next line moves the server to version 2, so the write after it, still carrying 1, gets
  // 409.
  ASSERT_FALSE((*b)->Get().second);
  ASSERT_FALSE(lock.Update(Record("host-a", 0)));
  Error lost = (*b)->Update(Record("host-b", 1));
  EXPECT_TRUE(apierrors::IsConflict(lost)) << lost.Text();
  EXPECT_EQ(api.Stored()->ObjectMeta.Annotations.at(kLeaderElectionRecordAnnotationKey),
            *EncodeRecord(Record("host-a", 0)));
  // Other annotations of the object are kept.
  T other = *api.Stored();
  other.ObjectMeta.Annotations["keep"] = "me";
  // Put raises the version from 2 to 3, so the second lock reads again before its update, which
  // then succeeds and leaves version 4.
  api.Put(other);
  ASSERT_FALSE((*b)->Get().second);
  ASSERT_FALSE((*b)->Update(Record("host-b", 1)));
  EXPECT_EQ(api.Stored()->ObjectMeta.Annotations.at("keep"), "me");

  // An object without the annotation reads as an empty record; one whose
  // annotation does not decode fails the read.
  T bare;
  bare.ObjectMeta.Name = "lock";
  bare.ObjectMeta.Namespace = "ns";
  // Replaces the stored object as a whole, so the record written before is gone along with its
  // annotation.
  api.Put(bare);
  auto [empty, bare_err] = lock.Get();
  EXPECT_FALSE(bare_err) << bare_err.Text();
  EXPECT_EQ(empty, LeaderElectionRecord{});
  bare.ObjectMeta.Annotations[kLeaderElectionRecordAnnotationKey] = "{not json";
  api.Put(bare);
  // `second` is the error of the read; only its presence is checked, not its text.
  EXPECT_TRUE(lock.Get().second);
}

TEST(ResourceLock, EndpointsAndConfigMapsKeepTheRecordInTheAnnotation) {
  CheckLock<v1::Endpoints>("endpoints", "endpoints", "Endpoints");
  CheckLock<v1::ConfigMap>("configmaps", "configmaps", "ConfigMap");
}

}  // namespace
}  // namespace unicorv::client::tools::leaderelection::resourcelock
