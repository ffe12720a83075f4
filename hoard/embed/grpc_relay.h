// One client port for gRPC and plain HTTP over the same HTTP/2 connection:
// each request is looked at on its own, and a gRPC one is relayed, message
// by message both ways, to the store's gRPC server through an in-process
// channel, its status and trailing metadata sent back as trailers.
//
// Thread safety: the handlers may run on many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <grpcpp/channel.h>

#include "base/http/answer_budget.h"
#include "base/http/http.h"
#include "hoard/hoardserver/api/v3rpc/server.h"

namespace unicorv::hoard::embed {

// An HTTP/2 request whose Content-Type names gRPC.
bool IsGRPCRequest(const base::http::ServerRequest& r);

// Where relayed calls go: `get` gives the channel for a call; `broken` is
// told of one whose call failed as unreachable before any answer.
// `direct`, when set, may take a unary call whose one message came whole:
// it is then served in the process and answered from the server's
// completion, with no channel, no thread waiting on it, and the same
// answer (hoardserver::api::v3rpc::DecodeUnary).
struct RelayChannels {
  std::function<std::shared_ptr<grpc::Channel>()> get;
  std::function<void(const std::shared_ptr<grpc::Channel>&)> broken;
  std::function<hoardserver::api::v3rpc::EncodedCall(std::string_view method, bool wants_leader,
                                                     std::string_view request)>
      direct;
};

// Relays gRPC requests over `channels`. It must be served with a deferring
// body policy, so that a stream's messages go on as they come.
base::http::Handler GRPCRelay(RelayChannels channels);

// gRPC requests to `grpc`, every other one, its body read first, to `other`;
// wrapped in a deferring body policy for its server. A body still coming
// when `other`'s request arrives is read on its connection's loop, holding
// no handler, and must come whole within `body_timeout` (0: no limit).
// `answer_owner` names whom each request's answer is for in its server's
// answer budget (SetAnswerOwner); null: nobody is named.
base::http::Handler SplitGRPC(
    base::http::Handler grpc, base::http::Handler other, std::chrono::milliseconds body_timeout,
    std::function<base::http::AnswerOwner(const base::http::ServerRequest&)> answer_owner = nullptr);

}  // namespace unicorv::hoard::embed
