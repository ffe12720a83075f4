// A transport that makes requests fail on purpose, with a probability, to
// test a component against a flaky API server.
//
//   auto seed = std::make_shared<Seed>(1);
//   config.WrapTransport = ... NewChaosRoundTripper(rt, DefaultChaosNotifier(),
//                                                   {seed->P(0.1, SimulatedConnectionReset())});
//
// Thread safety: the transport and its seeds may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/rest/http_client.h"
#include "client/rest/round_trippers.h"

namespace unicorv::pkg::client::chaosclient {

using ::unicorv::client::rest::HTTPClient;
using ::unicorv::client::rest::HTTPRequest;
using ::unicorv::client::rest::HTTPResponse;

class Chaos {
 public:
  virtual ~Chaos() = default;
  // The answer in place of a round trip, or nullopt to let the request pass.
  virtual std::optional<base::Result<HTTPResponse>> Intercept(const HTTPRequest& req) = 0;
  virtual std::string String() const = 0;
};

class ChaosNotifier {
 public:
  virtual ~ChaosNotifier() = default;
  virtual void OnChaos(const HTTPRequest& req, const Chaos& c) = 0;
};

// Logs "Triggered chaotic behavior for <method> <url>: <chaos>".
std::shared_ptr<ChaosNotifier> DefaultChaosNotifier();
// Always fails with "connection reset by peer".
std::shared_ptr<Chaos> SimulatedConnectionReset();
std::shared_ptr<Chaos> ErrorChaos(base::Status err);

// A generator of its own: equal seeds give equal patterns of failures.
class Seed : public std::enable_shared_from_this<Seed> {
 public:
  explicit Seed(int64_t seed) : rng_(static_cast<uint64_t>(seed)) {}
  // `inner` acts with probability p (one draw per request that reaches it).
  std::shared_ptr<Chaos> P(double p, std::shared_ptr<Chaos> inner);
  double Draw();

 private:
  base::Mutex mu_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

// A wrapper, so transport utilities that unwrap a chain reach through it.
class ChaosRoundTripper final : public ::unicorv::client::rest::RoundTripperWrapper {
 public:
  ChaosRoundTripper(std::shared_ptr<HTTPClient> rt, std::shared_ptr<ChaosNotifier> notify,
                    std::vector<std::shared_ptr<Chaos>> chaos)
      : rt_(std::move(rt)), notify_(std::move(notify)), chaos_(std::move(chaos)) {}
  // The first chaos that intercepts answers; else the wrapped transport.
  base::Result<HTTPResponse> Do(const HTTPRequest& req) override;
  std::shared_ptr<HTTPClient> WrappedRoundTripper() const override { return rt_; }

 private:
  std::shared_ptr<HTTPClient> rt_;
  std::shared_ptr<ChaosNotifier> notify_;
  std::vector<std::shared_ptr<Chaos>> chaos_;
};

std::shared_ptr<ChaosRoundTripper> NewChaosRoundTripper(std::shared_ptr<HTTPClient> rt,
                                                        std::shared_ptr<ChaosNotifier> notify,
                                                        std::vector<std::shared_ptr<Chaos>> chaos);

}  // namespace unicorv::pkg::client::chaosclient
