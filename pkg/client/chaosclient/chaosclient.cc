/*
 * Stands between a client and its transport and answers some requests with made-up results.
 * ChaosRoundTripper asks its list of chaos objects in order; the first that gives an answer ends
 * the request, and otherwise the wrapped transport runs it. Probability gates another chaos behind
 * a random draw from a shared Seed, and ErrorValue answers with a fixed error.
 */
#include "pkg/client/chaosclient/chaosclient.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::client::chaosclient {

namespace {

class ErrorValue final : public Chaos {
 public:
  explicit ErrorValue(base::Status err) : err_(std::move(err)) {}
  std::optional<base::Result<HTTPResponse>> Intercept(const HTTPRequest&) override {
    return base::Result<HTTPResponse>(err_);
  }
  std::string String() const override { return err_.message(); }

 private:
  base::Status err_;
};

class Probability final : public Chaos {
 public:
  Probability(std::shared_ptr<Seed> seed, double p, std::shared_ptr<Chaos> inner)
      : seed_(std::move(seed)), p_(p), inner_(std::move(inner)) {}
  std::optional<base::Result<HTTPResponse>> Intercept(const HTTPRequest& req) override {
    // Draws lie in [0, 1), so p = 0 never fires, p = 1 always does, and 0.1 fires for draws below
    // 0.1. The inner chaos may still decline and let the request pass.
    if (p_ > seed_->Draw()) return inner_->Intercept(req);
    return std::nullopt;
  }
  // Doubled braces print as single ones: p = 0.1 around a connection reset reads "P{0.100000
  // connection reset by peer}".
  std::string String() const override { return fmt::format("P{{{:f} {}}}", p_, inner_->String()); }

 private:
  std::shared_ptr<Seed> seed_;
  double p_;
  std::shared_ptr<Chaos> inner_;
};

class LogChaos final : public ChaosNotifier {
 public:
  void OnChaos(const HTTPRequest& req, const Chaos& c) override {
    base::LogInfo("Triggered chaotic behavior for {} {}: {}", req.method, req.url, c.String());
  }
};

}  // namespace

std::shared_ptr<ChaosNotifier> DefaultChaosNotifier() {
  static const auto n = std::make_shared<LogChaos>();
  return n;
}

std::shared_ptr<Chaos> SimulatedConnectionReset() {
  static const auto c = std::make_shared<ErrorValue>(base::Unavailable("connection reset by peer"));
  return c;
}

std::shared_ptr<Chaos> ErrorChaos(base::Status err) { return std::make_shared<ErrorValue>(std::move(err)); }

double Seed::Draw() {
  base::MutexLock l(mu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_);
}

std::shared_ptr<Chaos> Seed::P(double p, std::shared_ptr<Chaos> inner) {
  // Shares ownership of this seed, which must therefore already be held by a shared_ptr; otherwise
  // shared_from_this throws. Chaos objects made from one seed draw from one common sequence.
  return std::make_shared<Probability>(shared_from_this(), p, std::move(inner));
}

base::Result<HTTPResponse> ChaosRoundTripper::Do(const HTTPRequest& req) {
  for (const auto& c : chaos_) {
    // Tests whether there is an answer, not whether it succeeded: an error also counts and keeps
    // the request from the wrapped transport.
    if (auto answer = c->Intercept(req)) {
      // The notifier is optional; with null the answer is given without a notice.
      if (notify_) notify_->OnChaos(req, *c);
      return std::move(*answer);
    }
  }
  return rt_->Do(req);
}

std::shared_ptr<ChaosRoundTripper> NewChaosRoundTripper(std::shared_ptr<HTTPClient> rt,
                                                        std::shared_ptr<ChaosNotifier> notify,
                                                        std::vector<std::shared_ptr<Chaos>> chaos) {
  return std::make_shared<ChaosRoundTripper>(std::move(rt), std::move(notify), std::move(chaos));
}

}  // namespace unicorv::pkg::client::chaosclient
