// Fault injection for the agent's API client.
#include "cmd/corvlet/app/server.h"
#include "pkg/client/chaosclient/chaosclient.h"

namespace unicorv::cmd::corvlet::app {

void AddChaosToClientConfig(const options::CorvletServer& s, ::unicorv::client::rest::Config& config) {
  double chance = s.CorvletFlags.ChaosChance;
  if (chance == 0.0) return;
  // Each transport fails its own share of requests, from a generator of its
  // own seeded alike, so runs repeat.
  config.WrapTransport = [chance](std::shared_ptr<::unicorv::client::rest::HTTPClient> rt)
      -> std::shared_ptr<::unicorv::client::rest::HTTPClient> {
    namespace chaos = ::unicorv::pkg::client::chaosclient;
    auto seed = std::make_shared<chaos::Seed>(1);
    return chaos::NewChaosRoundTripper(std::move(rt), chaos::DefaultChaosNotifier(),
                                       {seed->P(chance, chaos::SimulatedConnectionReset())});
  };
}

}  // namespace unicorv::cmd::corvlet::app
