/*
 * Counts gRPC calls by type, service and method, and finished ones also by status code. One set of
 * counter families feeds a process-wide table with an entry for each method name and call type. An
 * interceptor made for each call, and LocalCallCounts for calls served in the process, hold a
 * reference to such an entry and increment through it. Entries are never removed, so the
 * references stay valid without a lock.
 */
#include "hoard/clientv3/metrics.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/code_name.h"

namespace unicorv::hoard::clientv3 {

namespace metrics = base::metrics;
using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;

namespace {

struct ClientMetrics {
  metrics::CounterVec& started;
  metrics::CounterVec& handled;
  metrics::CounterVec& msg_sent;
  metrics::CounterVec& msg_received;
};

template <typename M>
M& Keep(std::shared_ptr<M> m) {
  metrics::DefaultRegistry().MustRegister(m);
  return *m;  // the registry keeps it for the life of the process
}

// A function-local static is initialised once even when several threads arrive together, so each
// family is registered once. The object is never deleted, so counting still works while other
// static objects are destroyed at exit.
ClientMetrics& Metrics() {
  static ClientMetrics* m = [] {
    // With() gets its label values by position, so this order and the value lists in CountersOf
    // and CountHandled must change together.
    const std::vector<std::string> call = {"grpc_type", "grpc_service", "grpc_method"};
    auto opts = [](std::string name, std::string help) {
      return metrics::Opts{.Namespace = "grpc", .Subsystem = "client", .Name = std::move(name), .Help = std::move(help)};
    };
    return new ClientMetrics{
        .started = Keep(metrics::NewCounterVec(opts("started_total", "Total number of RPCs started on the client."), call)),
        .handled = Keep(metrics::NewCounterVec(
            opts("handled_total", "Total number of RPCs completed by the client, regardless of success or failure."),
            {"grpc_type", "grpc_service", "grpc_method", "grpc_code"})),
        .msg_sent = Keep(metrics::NewCounterVec(
            opts("msg_sent_total", "Total number of gRPC stream messages sent by the client."), call)),
        .msg_received = Keep(metrics::NewCounterVec(
            opts("msg_received_total", "Total number of RPC stream messages received by the client."), call)),
    };
  }();
  return *m;
}

std::string_view TypeLabel(ClientRpcInfo::Type t) {
  switch (t) {
    case ClientRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ClientRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ClientRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
    default: return "unary";
  }
}

}  // namespace

// The counters of one method, made once per process so that a call looks
// them up by one map search instead of four label lookups.
struct MethodCounters {
  std::string type, service, method;
  std::shared_ptr<metrics::Counter> started, msg_sent, msg_received, handled_ok;
};

namespace {

// Finds or builds the entry for one method and call type. The reference outlives the lock because
// the entry has its own allocation and neither it nor the map is ever freed. The mutex covers the
// table, not the increments made later.
const MethodCounters& CountersOf(const char* name, ClientRpcInfo::Type t) {
  static base::Mutex mu;
  // The call type is part of the key because it is also a label: one name seen with two types
  // needs two sets of counters.
  static auto* all = new std::map<std::pair<std::string, int>, std::unique_ptr<MethodCounters>>;
  // A string_view must not be built from a null pointer, so a null name counts as an empty one.
  std::string_view full = name ? name : "";
  base::MutexLock lock(mu);
  auto& slot = (*all)[{std::string(full), static_cast<int>(t)}];
  if (!slot) {
    auto c = std::make_unique<MethodCounters>();
    std::string_view rest = full;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // "/a.B/C" gives service "a.B" and method "C". Without a second slash the whole rest becomes
    // the service and the method stays empty.
    size_t slash = rest.find('/');
    c->service = std::string(rest.substr(0, slash));
    c->method = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
    c->type = std::string(TypeLabel(t));
    ClientMetrics& m = Metrics();
    c->started = m.started.With({c->type, c->service, c->method});
    c->msg_sent = m.msg_sent.With({c->type, c->service, c->method});
    c->msg_received = m.msg_received.With({c->type, c->service, c->method});
    c->handled_ok = m.handled.With(
        {c->type, c->service, c->method, std::string(hoardserver::api::v3rpc::rpctypes::CodeName(grpc::StatusCode::OK))});
    // Stored only when complete: if a step above throws, the slot stays null and the next call
    // builds it again.
    slot = std::move(c);
  }
  return *slot;
}

void CountHandled(const MethodCounters& c, grpc::StatusCode code) {
  if (code == grpc::StatusCode::OK) {
    c.handled_ok->Inc();
    return;
  }
  Metrics().handled.With({c.type, c.service, c.method, std::string(hoardserver::api::v3rpc::rpctypes::CodeName(code))})->Inc();
}

// One per call.
class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(ClientRpcInfo* info) : c_(CountersOf(info->method(), info->type())) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, such as the metadata and the message of a unary
    // call, so each is tested on its own and not as an alternative.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) c_.started->Inc();
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) c_.msg_sent->Inc();
    // Null when the read met the stream's end instead of a message.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      c_.msg_received->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      CountHandled(c_, methods->GetRecvStatus()->error_code());
    }
    // Hands the batch on; without this the call would never complete.
    methods->Proceed();
  }

 private:
  const MethodCounters& c_;
};

class MetricsInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    // gRPC owns the returned interceptor and deletes it with the call.
    return new MetricsInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewMetricsInterceptorFactory() {
  // Registers the families now instead of at the first call.
  Metrics();
  return std::make_unique<MetricsInterceptorFactory>();
}

// Uses the same table as the interceptor, so local and remote calls of one method and type add to
// the same counters.
LocalCallCounts::LocalCallCounts(const char* method, ClientRpcInfo::Type type) : c_(CountersOf(method, type)) {}
void LocalCallCounts::Started() const { c_.started->Inc(); }
void LocalCallCounts::Sent() const { c_.msg_sent->Inc(); }
void LocalCallCounts::Received() const { c_.msg_received->Inc(); }
void LocalCallCounts::Handled(grpc::StatusCode code) const { CountHandled(c_, code); }

}  // namespace unicorv::hoard::clientv3
