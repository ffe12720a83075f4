// The runtime's API service over gRPC.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "pkg/corvlet/rkt/connections.h"
#include "pkg/corvlet/rkt/v1alpha/api.grpc.pb.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

// The cast keeps the number, so it relies on base::Code numbering its codes as gRPC does.
// DEADLINE_EXCEEDED, 4 in gRPC, becomes code 4 with the text "rpc error: code = 4 desc = ...".
base::Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return base::OkStatus();
  return base::Status(static_cast<base::Code>(s.error_code()),
                      fmt::format("rpc error: code = {} desc = {}", static_cast<int>(s.error_code()), s.error_message()));
}

// Deadlines come on the steady clock and the context is given a system clock time, so the time
// left is carried over: 300 ms left becomes 300 ms from now. A deadline already passed gives a
// time in the past, which ends the call at once.
void SetDeadline(grpc::ClientContext& ctx, Deadline d) {
  auto left = d - std::chrono::steady_clock::now();
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

class GrpcAPIService final : public APIService {
 public:
  explicit GrpcAPIService(std::shared_ptr<grpc::Channel> ch) : stub_(v1alpha::PublicAPI::NewStub(ch)) {}

  base::Result<v1alpha::GetInfoResponse> GetInfo(Deadline d) override {
    return Call<v1alpha::GetInfoResponse>(d, v1alpha::GetInfoRequest(),
                                          [this](auto* c, auto& q, auto* r) { return stub_->GetInfo(c, q, r); });
  }
  base::Result<v1alpha::ListPodsResponse> ListPods(const v1alpha::ListPodsRequest& req, Deadline d) override {
    return Call<v1alpha::ListPodsResponse>(d, req,
                                           [this](auto* c, auto& q, auto* r) { return stub_->ListPods(c, q, r); });
  }
  base::Result<v1alpha::InspectPodResponse> InspectPod(const v1alpha::InspectPodRequest& req, Deadline d) override {
    return Call<v1alpha::InspectPodResponse>(d, req,
                                             [this](auto* c, auto& q, auto* r) { return stub_->InspectPod(c, q, r); });
  }
  base::Result<v1alpha::ListImagesResponse> ListImages(const v1alpha::ListImagesRequest& req, Deadline d) override {
    return Call<v1alpha::ListImagesResponse>(d, req,
                                             [this](auto* c, auto& q, auto* r) { return stub_->ListImages(c, q, r); });
  }
  base::Status GetLogs(const v1alpha::GetLogsRequest& req, Deadline d, std::stop_token stop,
                       const std::function<bool(const v1alpha::GetLogsResponse&)>& on) override {
    // A context serves one call only, so each call makes its own.
    grpc::ClientContext ctx;
    SetDeadline(ctx, d);
    // Declared after ctx, so it is destroyed first. Its destructor waits for a cancel running on
    // another thread, which therefore never touches a dead context.
    std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
    auto reader = stub_->GetLogs(&ctx, req);
    v1alpha::GetLogsResponse resp;
    // Read returns false for a normal end, an error, a cancel and a passed deadline alike. Only
    // Finish below tells them apart.
    while (reader->Read(&resp)) {
      if (!on(resp)) {
        // The cancel comes first, since Finish would otherwise wait for a stream that may never
        // end. The cancelled status it then yields is dropped, because stopping was the reader's
        // own wish.
        ctx.TryCancel();
        (void)reader->Finish();
        return base::OkStatus();
      }
    }
    return FromGrpc(reader->Finish());
  }

 private:
  // Shared path of the one-answer calls: f runs the stub's method with a fresh context, and the
  // response is handed on only when the status is OK.
  template <typename Resp, typename Req, typename F>
  base::Result<Resp> Call(Deadline d, const Req& req, F f) {
    grpc::ClientContext ctx;
    SetDeadline(ctx, d);
    Resp resp;
    grpc::Status s = f(&ctx, req, &resp);
    if (!s.ok()) return FromGrpc(s);
    return resp;
  }

  std::unique_ptr<v1alpha::PublicAPI::Stub> stub_;
};

}  // namespace

base::Result<std::shared_ptr<APIService>> DialAPIService(const std::string& endpoint) {
  if (endpoint.empty()) return base::InvalidArgument("rkt: cannot connect to rkt api service: no endpoint");
  auto ch = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  if (!ch) return base::Unavailable("rkt: cannot connect to rkt api service: " + endpoint);
  return std::shared_ptr<APIService>(std::make_shared<GrpcAPIService>(std::move(ch)));
}

}  // namespace unicorv::pkg::corvlet::rkt
