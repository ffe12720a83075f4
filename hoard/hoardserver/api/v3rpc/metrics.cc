/*
 * Counts calls, messages and bytes of the gRPC API along two paths that feed the same counters: an
 * interceptor made for each server call, and the CountUnaryStart and CountUnaryEnd pair for unary
 * calls served without the gRPC server. Both take their per-method counters from CountersOf, which
 * resolves a method on first sight and caches it, and the byte totals from Metrics(). On the
 * interceptor's path Precheck decides once, as the metadata arrives, whether the call counts. The
 * metrics and the cache are never freed, so references that calls and threads hold stay valid.
 */
#include "hoard/hoardserver/api/v3rpc/metrics.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>

#include <map>
#include <string>
#include <utility>

#include "hoard/hoardserver/api/v3rpc/call.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/code_name.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

namespace metrics = base::metrics;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

namespace {

template <typename M>
M& Keep(std::shared_ptr<M> m) {
  metrics::DefaultRegistry().MustRegister(m);
  return *m;  // the registry keeps it for the life of the process
}

// The braced initializers run in field order, so that is also the order of registration. The label
// order set here is the one every With() call below must follow, since values are passed by
// position.
GrpcMetrics* Make() {
  const std::vector<std::string> call = {"grpc_type", "grpc_service", "grpc_method"};
  auto grpc_opts = [](std::string name, std::string help) {
    return metrics::Opts{.Namespace = "grpc", .Subsystem = "server", .Name = std::move(name), .Help = std::move(help)};
  };
  return new GrpcMetrics{
      .sent_bytes = Keep(metrics::NewCounter({.Namespace = "hoard",
                                              .Subsystem = "network",
                                              .Name = "client_grpc_sent_bytes_total",
                                              .Help = "The total number of bytes sent to grpc clients."})),
      .received_bytes = Keep(metrics::NewCounter({.Namespace = "hoard",
                                                  .Subsystem = "network",
                                                  .Name = "client_grpc_received_bytes_total",
                                                  .Help = "The total number of bytes received from grpc clients."})),
      .started = Keep(metrics::NewCounterVec(grpc_opts("started_total", "Total number of RPCs started on the server."),
                                             call)),
      .handled = Keep(metrics::NewCounterVec(
          grpc_opts("handled_total", "Total number of RPCs completed on the server, regardless of success or failure."),
          {"grpc_type", "grpc_service", "grpc_method", "grpc_code"})),
      .msg_received = Keep(metrics::NewCounterVec(
          grpc_opts("msg_received_total", "Total number of RPC stream messages received on the server."), call)),
      .msg_sent = Keep(metrics::NewCounterVec(
          grpc_opts("msg_sent_total", "Total number of gRPC stream messages sent by the server."), call)),
  };
}

std::string_view TypeLabel(ServerRpcInfo::Type t) {
  switch (t) {
    case ServerRpcInfo::Type::UNARY: return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
  }
  // Reached only by a value outside the four enumerators.
  return "unary";
}

// The counters of one method, looked up once per process: looking them up
// by label values on every call took four shared locks and as many string
// copies on gRPC's threads.
struct MethodCounters {
  std::string full;  // "/package.Service/Method"
  std::string service, method;
  std::string_view type;
  std::shared_ptr<metrics::Counter> started, msg_received, msg_sent, handled_ok;
};

// Keyed by name and type, so one name seen under two types gets two sets of counters. Entries are
// held by pointer and never erased, so an address handed out stays good after the lock is
// released.
struct CounterCache {
  base::Mutex mu;
  std::map<std::pair<std::string, int>, std::unique_ptr<MethodCounters>> all GUARDED_BY(mu);
};

const MethodCounters& CountersOf(const char* name, ServerRpcInfo::Type t) {
  // gRPC's method names are static strings: each of its threads keeps the
  // methods it has seen by address (checked by content), without a lock.
  thread_local std::vector<std::pair<const char*, const MethodCounters*>> seen;
  std::string_view full = name ? name : "";
  // The pointer comparison comes first and is cheap; the type and content checks then guard
  // against an address that now holds another name. A null name is never stored in this list, so
  // it goes to the shared cache each time, as the empty name.
  for (const auto& [p, c] : seen) {
    if (p == name && c->type == TypeLabel(t) && c->full == full) return *c;
  }
  static CounterCache* cache = new CounterCache;  // lives as long as the children it hands out
  const MethodCounters* found = nullptr;
  {
    base::MutexLock l(cache->mu);
    // The first caller for a key finds an empty slot and fills it under the lock; threads racing
    // for the same method wait and then share the result.
    auto& slot = cache->all[{std::string(full), static_cast<int>(t)}];
    if (!slot) {
      auto c = std::make_unique<MethodCounters>();
      c->full = std::string(full);
      std::string_view rest = full;
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      size_t slash = rest.find('/');
      // "/pkg.Service/Method" gives service "pkg.Service" and method "Method". With no second
      // slash, substr(0, npos) takes the whole rest as the service and the method stays empty.
      c->service = std::string(rest.substr(0, slash));
      c->method = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
      c->type = TypeLabel(t);
      // The first use of Metrics() may happen here with the cache lock held, so Make() must not
      // call back into CountersOf.
      GrpcMetrics& m = Metrics();
      c->started = m.started.With({c->type, c->service, c->method});
      c->msg_received = m.msg_received.With({c->type, c->service, c->method});
      c->msg_sent = m.msg_sent.With({c->type, c->service, c->method});
      // Only the OK code is resolved ahead; other codes are looked up when a call ends with one.
      c->handled_ok = m.handled.With({c->type, c->service, c->method, GrpcCodeName(grpc::StatusCode::OK)});
      slot = std::move(c);
    }
    found = slot.get();
  }
  // Bounded, should a name ever not be static.
  if (name && seen.size() < 64) seen.emplace_back(name, found);
  return *found;
}

// One per call.
class MetricsInterceptor : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(V3Server* s, ServerRpcInfo* info)
      : s_(s), ctx_(info->server_context()), m_(Metrics()), c_(CountersOf(info->method(), info->type())) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // gRPC may report several hook points in one Intercept call, so these are separate tests and
    // not an else chain.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      // The method runs the same check first and answers the refusal.
      counted_ = Precheck(s_, ctx_).ok();
      if (counted_) c_.started->Inc();
    }
    if (!counted_) {
      // Proceed must be called on this path too: the batch does not go on without it.
      methods->Proceed();
      return;
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Null when the read found the stream's end instead of a message.
      if (const void* msg = methods->GetRecvMessage()) {
        m_.received_bytes.Add(
            static_cast<double>(static_cast<const google::protobuf::MessageLite*>(msg)->ByteSizeLong()));
        c_.msg_received->Inc();
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      if (grpc::ByteBuffer* buf = methods->GetSerializedSendMessage()) {
        m_.sent_bytes.Add(static_cast<double>(buf->Length()));
      }
      // Counted even when there is no serialized buffer to measure.
      c_.msg_sent->Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::StatusCode code = methods->GetSendStatus().error_code();
      if (code == grpc::StatusCode::OK) {
        c_.handled_ok->Inc();
      } else {
        m_.handled.With({c_.type, c_.service, c_.method, GrpcCodeName(code)})->Inc();
      }
    }
    methods->Proceed();
  }

 private:
  V3Server* s_;
  grpc::ServerContextBase* ctx_;
  GrpcMetrics& m_;
  const MethodCounters& c_;
  // Stays false until the metadata hook has run. The verdict then holds for the whole call, so a
  // leader lost midway does not leave a started call without its handled count.
  bool counted_ = false;
};

class MetricsInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(V3Server* s) : s_(s) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    return new MetricsInterceptor(s_, info);
  }

 private:
  V3Server* s_;
};

}  // namespace

GrpcMetrics& Metrics() {
  static GrpcMetrics* m = Make();
  return *m;
}

std::string_view GrpcCodeName(grpc::StatusCode code) { return rpctypes::CodeName(code); }

// Runs no Precheck, unlike the interceptor: each call passed in is counted, refused or not.
void CountUnaryStart(const char* method, size_t received_bytes) {
  const MethodCounters& c = CountersOf(method, ServerRpcInfo::Type::UNARY);
  c.started->Inc();
  Metrics().received_bytes.Add(static_cast<double>(received_bytes));
  c.msg_received->Inc();
}

// An empty message that was sent is a present 0: it adds no bytes but counts as one message, while
// nullopt counts none.
void CountUnaryEnd(const char* method, grpc::StatusCode code, std::optional<size_t> sent_bytes) {
  const MethodCounters& c = CountersOf(method, ServerRpcInfo::Type::UNARY);
  GrpcMetrics& m = Metrics();
  if (sent_bytes) {
    m.sent_bytes.Add(static_cast<double>(*sent_bytes));
    c.msg_sent->Inc();
  }
  if (code == grpc::StatusCode::OK) {
    c.handled_ok->Inc();
  } else {
    m.handled.With({c.type, c.service, c.method, GrpcCodeName(code)})->Inc();
  }
}


std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewMetricsInterceptorFactory(V3Server* s) {
  // Registers the metrics when the factory is made, before the first call needs them.
  Metrics();
  return std::make_unique<MetricsInterceptorFactory>(s);
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
