#include "pkg/corvlet/server/log_handler.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <utility>
#include <fmt/format.h>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/http/request_owner.h"
#include "base/mutex.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/runtime/object.h"
#include "pkg/api/register.h"
#include "pkg/api/validation/pod.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/util/limitwriter/limitwriter.h"
#include "pkg/util/logfiles/logfiles.h"

namespace unicorv::pkg::corvlet::server {
namespace {

namespace http = ::unicorv::base::http;
namespace framer = ::unicorv::machinery::util::framer;
namespace limitwriter = ::unicorv::pkg::util::limitwriter;

// The body is the text as given: a line feed is part of the text where the
// answer has one.
http::Response PlainText(int status, std::string_view text) {
  http::Response r = http::PlainError(status, text);
  r.body().pop_back();  // the plain error's own line feed
  r.prepare_payload();
  return r;
}

void Plain(http::ResponseWriter& w, int status, std::string_view text) { (void)w.Send(PlainText(status, text)); }

void JsonMessage(http::ResponseWriter& w, int status, std::string_view body) {
  http::Response r{static_cast<http::bh::status>(status), 11};
  r.set(http::bh::field::content_type, "application/json");
  r.body() = std::string(body);
  (void)w.Send(std::move(r));
}

// The answer's body, flushed on every write; the stream starts with the
// first write (of any size), so errors before it still get their status.
// A request that ended fails the next write, which ends the log reading.
class FlushWriter final : public framer::Writer {
 public:
  FlushWriter(http::ServerRequest& r, http::ResponseWriter& w) : r_(r), w_(w) {}
  framer::IoResult Write(std::string_view data) override {
    if (r_.gone.stop_requested()) return {0, base::Unavailable("the client went away")};
    if (!w_.Started()) {
      http::bh::fields h;
      h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
      if (auto st = w_.StartStream(200, std::move(h)); !st.ok()) return {0, st};
    }
    if (data.empty()) return {0, base::OkStatus()};
    if (auto st = w_.WriteChunk(data); !st.ok()) return {0, st};
    return {data.size(), base::OkStatus()};
  }

 private:
  http::ServerRequest& r_;
  http::ResponseWriter& w_;
};

// The answer's writer under the byte budget of limitBytes: the write that
// spends the budget, or any after it, answers "maximum write", which ends
// the log copy and is the normal end of the answer.
class LimitWriter final : public framer::Writer {
 public:
  LimitWriter(framer::Writer& next, int64_t budget)
      : limit_(
            [&next](std::string_view data) -> base::Result<size_t> {
              framer::IoResult r = next.Write(data);
              if (!r.status.ok()) return r.status;
              return r.n;
            },
            budget) {}
  framer::IoResult Write(std::string_view data) override {
    limitwriter::LimitWriter::Written w = limit_.Write(data);
    return {w.n, std::move(w.err)};
  }

 private:
  limitwriter::LimitWriter limit_;
};

bool IsMaximumWrite(const base::Status& st) { return base::Is(st, limitwriter::kErrWriteLimit); }

// A later answer's body written from a thread that waits while the client
// is slow, as a handler's own writes do: the stream starts with the first
// write, so errors before it still get their status.
class LaterStreamWriter final : public framer::Writer {
 public:
  LaterStreamWriter(std::shared_ptr<http::LaterAnswer> later, std::stop_token gone)
      : later_(std::move(later)), gone_(std::move(gone)) {}
  ~LaterStreamWriter() override {
    if (out_) out_->Finish();
  }
  framer::IoResult Write(std::string_view data) override {
    if (gone_.stop_requested()) return {0, base::Unavailable("the client went away")};
    if (!out_) {
      http::bh::fields h;
      h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
      auto out = later_->StartStream(200, std::move(h));
      if (!out.ok()) return {0, out.status()};
      out_ = std::move(*out);
      out_->OnRoom([room = room_] { room->Wake(false); });
      out_->OnEnd([room = room_] { room->Wake(true); });
    }
    if (data.empty()) return {0, base::OkStatus()};
    room_->Take();
    if (!out_->Write(data) && !room_->Wait(gone_)) return {0, base::Unavailable("the client went away")};
    return {data.size(), base::OkStatus()};
  }
  bool Started() const { return out_ != nullptr; }

 private:
  // Room in the stream's queue again, or its end.
  struct Room {
    base::Mutex mu;
    base::CondVar cv;
    bool room GUARDED_BY(mu) = false;
    bool ended GUARDED_BY(mu) = false;
    void Wake(bool end) {
      base::MutexLock l(mu);
      room = true;
      ended = ended || end;
      cv.NotifyAll();
    }
    void Take() {
      base::MutexLock l(mu);
      room = false;
    }
    // False once the answer ended or the client is gone.
    bool Wait(const std::stop_token& gone) {
      base::MutexLock l(mu);
      return cv.Wait(l, gone, [&]() REQUIRES(mu) { return room || ended; }) && !ended;
    }
  };
  std::shared_ptr<http::LaterAnswer> later_;
  std::stop_token gone_;
  std::shared_ptr<Room> room_ = std::make_shared<Room>();
  std::shared_ptr<http::DetachedStream> out_;
};

// The log's detached copy learns of a client that left from the stream's
// end; over HTTP/2 a reset tells only `gone`, so that ends the stream too
// (on the stream's loop, not inside the hang-up). Kept with `hold`.
std::shared_ptr<void> EndWhenGone(std::stop_token gone, const std::shared_ptr<http::DetachedStream>& out,
                                  std::shared_ptr<void> hold) {
  auto on_gone = std::make_shared<std::stop_callback<std::function<void()>>>(
      std::move(gone), std::function<void()>([weak = std::weak_ptr<http::DetachedStream>(out)] {
        if (auto o = weak.lock()) {
          o->Post([weak] {
            if (auto o = weak.lock()) o->Finish();
          });
        }
      }));
  return std::make_shared<std::pair<std::shared_ptr<void>, decltype(on_gone)>>(std::move(hold), std::move(on_gone));
}

// The rest of a log's answer, made later: preparing the log asks the
// runtime for the container's status, which may wait on its engine. It
// runs in a turn of whom the request is for on the lookup pool, so a slow
// engine holds no handler; a log the runtime cannot
// copy in turns is copied on a handler thread, as on this one.
void ServeLogLater(HostInterface& host, std::shared_ptr<http::LaterAnswer> later, std::stop_token gone,
                   const std::string& full, const std::string& container, const v1::PodLogOptions& opts,
                   std::shared_ptr<void> hold, const base::ShareOwner& owner) {
  auto start = host.PrepareCorvletContainerLogs(full, container, opts);
  if (!start.ok() && start.status().code() != base::Code::kUnimplemented) {
    (void)later->Send(PlainText(400, start.status().message()));
    return;
  }
  if (start.ok()) {
    http::bh::fields h;
    h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
    auto out = later->StartStream(200, std::move(h));
    if (!out.ok()) return;
    hold = EndWhenGone(std::move(gone), *out, std::move(hold));
    return (*start)(std::move(*out), std::move(hold), owner);
  }
  later->Post([&host, later, gone, full, container, opts, hold] {
    if (gone.stop_requested()) return;
    LaterStreamWriter stream(later, gone);
    std::optional<LimitWriter> limit;
    framer::Writer* out = &stream;
    if (opts.LimitBytes) out = &limit.emplace(stream, *opts.LimitBytes);
    base::Status st = host.GetCorvletContainerLogs(full, container, opts, *out, *out);
    if (st.ok() || IsMaximumWrite(st)) {
      if (!stream.Started()) (void)stream.Write({});
      return;
    }
    if (!stream.Started()) return (void)later->Send(PlainText(400, st.message()));
    // Past its start the answer's status is sent: the error's text ends
    // the body instead, outside the byte budget.
    (void)stream.Write(st.message());
    UNICORV_V(2)("Container logs of {}/{} ended: {}", full, container, st.message());
  });
}

}  // namespace

void ServeContainerLogs(HostInterface& host, http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns,
                        const std::string& pod_name, const std::string& container, std::shared_ptr<void> hold,
                        remotecommand::TurnDeadline wait, const remotecommand::LookupTurns& turns) {
  if (pod_name.empty()) return JsonMessage(w, 400, R"({"message": "Missing podID."})");
  if (container.empty()) return JsonMessage(w, 400, R"({"message": "Missing container name."})");
  if (ns.empty()) return JsonMessage(w, 400, R"({"message": "Missing podNamespace."})");

  base::strings::QueryValues q;
  if (!base::strings::ParseQuery(r.raw_query, q).ok()) {
    return JsonMessage(w, 400, R"({"message": "Unable to decode query."})");
  }
  if (auto tail = q.find("tail"); tail != q.end() && !tail->second.empty() && !tail->second.front().empty()) {
    if (tail->second.front() == "all") {
      q.erase("tailLines");
    } else {
      q["tailLines"] = {tail->second.front()};
    }
  }
  auto obj = machinery::runtime::MakeObject(v1::PodLogOptions{});
  if (!api::ParameterCodec().DecodeParameters(q, machinery::runtime::GroupVersion("", "v1"), obj.get()).ok()) {
    return JsonMessage(w, 400, R"({"message": "Unable to decode query."})");
  }
  v1::PodLogOptions opts = *obj->As<v1::PodLogOptions>();
  opts.TypeMeta = {};
  if (!api::validation::ValidatePodLogOptions(opts).empty()) {
    return JsonMessage(w, 422, R"({"message": "Invalid request."})");
  }
  auto pod = host.GetPodByName(ns, pod_name);
  if (!pod) return Plain(w, 404, fmt::format("pod {} does not exist\n", base::strings::Quote(pod_name)));
  auto has = [&](const std::vector<v1::Container>& cs) {
    return std::any_of(cs.begin(), cs.end(), [&](const v1::Container& c) { return c.Name == container; });
  };
  if (!has(pod->Spec.Containers) && !has(pod->Spec.InitContainers)) {
    return Plain(w, 404,
                 fmt::format("container {} not found in pod {}\n", base::strings::Quote(container),
                             base::strings::Quote(pod_name)));
  }
  const std::string full = pod->ObjectMeta.Name + "_" + pod->ObjectMeta.Namespace;
  const base::ShareOwner owner = http::RequestOwner(r);
  if (auto later = http::AnswerLater(w)) {
    auto run = [&host, later, gone = r.gone, full, container, opts, hold, owner] {
      // A client that left while its log waited for a turn costs the
      // runtime nothing.
      if (!gone.stop_requested()) ServeLogLater(host, later, gone, full, container, opts, hold, owner);
    };
    // The runtime's time-out answer for the status ask, named by the
    // container the pod's status names as the runtime's answer would be.
    std::string id = container;
    const auto& statuses = pod->Status.ContainerStatuses;
    const auto& inits = pod->Status.InitContainerStatuses;
    for (const auto* list : {&statuses, &inits}) {
      for (const auto& s : *list) {
        if (s.Name != container) continue;
        const auto& last = s.LastTerminationState.Terminated;
        id = opts.Previous ? (last ? last->ContainerID : std::string()) : s.ContainerID;
      }
    }
    wait.expired = [later, hold, id]() mutable {
      hold.reset();  // the place goes before the answer
      (void)later->Send(PlainText(400, fmt::format("failed to get container status {}: rpc error: code = 4 desc = "
                                                   "Deadline Exceeded",
                                                   base::strings::Quote(id))));
    };
    const auto& in_turn = turns ? turns : remotecommand::LookupTurns(&remotecommand::RunInLookupTurn);
    if (!in_turn(owner, std::move(run), std::move(wait))) {
      // As the streaming routes' 429: when to ask again.
      http::Response busy = PlainText(429, "too many streaming requests waiting for the runtime");
      busy.set(http::bh::field::retry_after, "60");
      (void)later->Send(std::move(busy));
    }
    return;
  }
  // Where the runtime can, the log is copied in turns on shared threads
  // once the answer is detached, with the stream's bounded buffer between
  // the file and a slow client.
  auto start = host.PrepareCorvletContainerLogs(full, container, opts);
  if (!start.ok() && start.status().code() != base::Code::kUnimplemented) {
    return Plain(w, 400, start.status().message());
  }
  if (start.ok()) {
    http::bh::fields h;
    h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
    if (!w.StartStream(200, std::move(h)).ok()) return;
    if (auto out = http::DetachStream(w)) {
      hold = EndWhenGone(r.gone, out, std::move(hold));
      return (*start)(std::move(out), std::move(hold), owner);
    }
  }
  FlushWriter flush(r, w);
  std::optional<LimitWriter> limit;
  framer::Writer* out = &flush;
  if (opts.LimitBytes) out = &limit.emplace(flush, *opts.LimitBytes);
  base::Status st = host.GetCorvletContainerLogs(full, container, opts, *out, *out);
  if (st.ok() || IsMaximumWrite(st)) {
    if (!w.Started()) (void)flush.Write({});
    return;
  }
  if (!w.Started()) return Plain(w, 400, st.message());
  // Past its start the answer's status is sent: the error's text ends the
  // body instead, outside the byte budget.
  (void)flush.Write(st.message());
  UNICORV_V(2)("Container logs of {}/{}/{} ended: {}", ns, pod_name, container, st.message());
}

http::Handler LogFileServer(std::string root, std::string prefix) {
  return [root = std::move(root), prefix = std::move(prefix)](http::ServerRequest& r, http::ResponseWriter& w) {
    if (!r.path.starts_with(prefix)) return Plain(w, 404, "404 page not found\n");
    pkg::util::logfiles::ServeBeneath(root, std::string_view(r.path).substr(prefix.size()), r, w);
  };
}

}  // namespace unicorv::pkg::corvlet::server
