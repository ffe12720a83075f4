// An informer over 10,000 pods from a loopback server: the time from Start
// to a synced cache, the heap the cache holds per pod beside the pod's JSON
// size, and the delivery of 10,000 watch events to a handler.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http/http.h"
#include "base/mutex.h"
#include "client/informers/factory.h"
#include "client/tools/cache/controller.h"

namespace {

namespace http = unicorv::base::http;
namespace bh = http::bh;
namespace inf = unicorv::client::informers;
namespace cache = unicorv::client::tools::cache;

// A loopback server answers the informer's list from one prebuilt JSON document and its watch from
// a generated stream of changes. The sync benchmark shares one server that sends no changes and
// reads clock and heap around the sync. The delivery benchmark needs a fresh server per iteration,
// since a server sends its changes to one watch only. Resource versions keep the two phases in
// order: the listed pods carry 1 to 10,000, the list itself 20,000, and the changes start at
// 20,001.
constexpr int kPods = 10000;

// Name, namespace and uid depend on i alone, so a later call with the same i and a higher rv
// describes a change to the same pod. For i = 123 that is pod-123 in ns-23.
std::string PodJson(int i, int rv) {
  return R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"pod-)" + std::to_string(i) +
         R"(","namespace":"ns-)" + std::to_string(i % 50) + R"(","uid":"0b5e1c7a-)" + std::to_string(i) +
         R"(","resourceVersion":")" + std::to_string(rv) +
         R"(","labels":{"app":"web","tier":"frontend"},"creationTimestamp":"2026-12-27T10:00:00Z"},)"
         R"("spec":{"nodeName":"node-1","containers":[{"name":"web","image":"busybox:1.36","ports":[{"containerPort":8080,"protocol":"TCP"}],)"
         R"("resources":{"requests":{"cpu":"100m","memory":"64Mi"}}}],"restartPolicy":"Always","dnsPolicy":"ClusterFirst"},)"
         R"("status":{"phase":"Running","podIP":"10.1.0.)" + std::to_string(i % 250) + R"(","hostIP":"10.0.0.2"}})";
}

struct Server {
  explicit Server(int watch_events) : watch_events_(watch_events) {
    list_ = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"20000"},"items":[)";
    // The list is finished before the serving thread starts and is only read afterwards, so
    // handlers use it without a lock.
    for (int i = 0; i < kPods; ++i) list_ += (i ? "," : "") + PodJson(i, i + 1);
    list_ += "]}";
    lfd_ = *http::Listen("127.0.0.1:0");
    host = "http://" + http::LocalAddress(lfd_);
    server_ = std::move(http::Server::New([this](http::ServerRequest& r, http::ResponseWriter& w) { Serve(r, w); })).value();
    thread_ = std::thread([this] { (void)server_->Serve(lfd_); });
  }
  ~Server() {
    (void)server_->Stop();
    thread_.join();
    ::close(lfd_);
  }
  void Serve(http::ServerRequest& r, http::ResponseWriter& w) {
    // Any request without watch=true in its query gets the full list, whatever its path.
    if (r.raw_query.find("watch=true") == std::string::npos) {
      http::Response res{bh::status::ok, 11};
      res.set(bh::field::content_type, "application/json");
      res.body() = list_;
      (void)w.Send(std::move(res));
      return;
    }
    bh::fields h;
    h.set(bh::field::content_type, "application/json");
    (void)w.StartStream(200, h);
    // The exchange gives the events to the first watch only. A later watch gets an open stream
    // with nothing in it, so a reconnect cannot raise the number of updates.
    if (!watched_.exchange(true)) {
      std::string batch;
      for (int i = 0; i < watch_events_; ++i) {
        // Event 0 changes pod-0 at version 20001 and event 9,999 changes pod-9999 at 30000, one
        // JSON object per line.
        batch += R"({"type":"MODIFIED","object":)" + PodJson(i % kPods, 20001 + i) + "}\n";
        // Events are gathered until they pass 64 KiB, so one chunk carries many of them; the rest
        // goes out after the loop.
        if (batch.size() > (1 << 16)) {
          (void)w.WriteChunk(batch);
          batch.clear();
        }
      }
      if (!batch.empty()) (void)w.WriteChunk(batch);
    }
    unicorv::base::Mutex m;
    unicorv::base::CondVar cv;
    unicorv::base::MutexLock l(m);
    // The condition is never true, so only r.gone ends the wait. Returning earlier would end the
    // response and with it the watch.
    cv.Wait(l, r.gone, [] { return false; });
  }
  size_t ListBytes() const { return list_.size(); }

  std::string host;

 private:
  int watch_events_;
  std::string list_;
  std::atomic<bool> watched_{false};
  int lfd_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

std::shared_ptr<unicorv::client::corvane::Clientset> Clients(const std::string& host) {
  unicorv::client::rest::Config c;
  c.Host = host;
  c.QPS = -1;
  return *unicorv::client::corvane::Clientset::NewForConfig(c);
}

// Adds from the initial list are ignored, so the count covers watch changes alone. It is atomic
// because the benchmark thread polls it while events are being delivered.
struct Counter final : cache::ResourceEventHandler {
  std::atomic<int> updates{0};
  void OnAdd(const cache::Item&) override {}
  void OnUpdate(const cache::Item&, const cache::Item&) override { updates++; }
  void OnDelete(const cache::Item&) override {}
};

void BM_InformerListAndSync(benchmark::State& state) {
  static Server* server = new Server(0);
  for (auto _ : state) {
    // This counts malloc's bytes in use for the whole process, so the difference also takes in
    // what the client and the loopback server allocate and still hold.
    size_t before = mallinfo2().uordblks;
    auto t0 = std::chrono::steady_clock::now();
    inf::SharedInformerFactory f(Clients(server->host), std::chrono::nanoseconds(0));
    auto lister = f.Core().V1().Pods().Lister();
    std::stop_source stop;
    (void)f.Start(stop.get_token());
    f.WaitForCacheSync(stop.get_token());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    size_t held = mallinfo2().uordblks - before;
    auto [pods, err] = lister.List(unicorv::machinery::labels::Selector::Everything());
    // Pod names are unique, so a complete cache holds exactly 10,000 entries.
    if (err || pods.size() != static_cast<size_t>(kPods)) state.SkipWithError("cache not full");
    state.counters["sync_ms"] = secs * 1000;
    state.counters["heap_per_pod_B"] = static_cast<double>(held) / kPods;
    // The list's envelope and commas are included, so this is slightly more than one pod's JSON.
    state.counters["json_per_pod_B"] = static_cast<double>(server->ListBytes()) / kPods;
    stop.request_stop();
  }
}
BENCHMARK(BM_InformerListAndSync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// From Start to the handler's last of 10,000 updates (after the list of
// 10,000 adds), the watch events streamed as fast as the server writes.
void BM_HandlerDelivery(benchmark::State& state) {
  for (auto _ : state) {
    // Building the server and its list happens before t0 and is not part of the reported time.
    Server server(kPods);
    inf::SharedInformerFactory f(Clients(server.host), std::chrono::nanoseconds(0));
    auto counter = std::make_shared<Counter>();
    // Added before Start, so the handler is in place when the first update arrives.
    f.Core().V1().Pods().Informer()->AddEventHandler(counter);
    std::stop_source stop;
    auto t0 = std::chrono::steady_clock::now();
    (void)f.Start(stop.get_token());
    while (counter->updates.load() < kPods) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // With manual time only this interval counts, and setup and teardown stay out. The poll above
    // can add about a millisecond. Half a second would be reported as 20,000 events per second.
    state.SetIterationTime(secs);
    state.counters["events_per_s"] = kPods / secs;
    stop.request_stop();
  }
}
BENCHMARK(BM_HandlerDelivery)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
