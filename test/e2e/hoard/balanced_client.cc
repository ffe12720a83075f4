// The store's own version-3 client over several endpoints, driven line by
// line on standard input, so that a test can kill the member it is pinned
// to and see it go on.
//
// Usage: balanced_client <endpoint>...
// Commands, one a line, each answered with one line:
//   put <key> <value>   "ok <revision>" or "err <message>"
//   get <key>           "ok <value>" (linearizable), "none" or "err <message>"
//   pinned              the address calls go to now ("" when none is up)
//   endpoints <a,b,..>  SetEndpoints: "ok" or "err <message>"
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hoard/clientv3/client.h"

namespace clientv3 = unicorv::hoard::clientv3;

int main(int argc, char** argv) {
  clientv3::Config cfg;
  for (int i = 1; i < argc; ++i) cfg.Endpoints.push_back(argv[i]);
  cfg.DialTimeout = std::chrono::seconds(30);
  auto made = clientv3::Client::New(cfg);
  if (!made.ok()) {
    std::cout << "err " << made.status().ToString() << std::endl;
    return 1;
  }
  auto& c = **made;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto [ctx, cancel] = clientv3::Context::WithTimeout(clientv3::Context(), std::chrono::seconds(10));
    if (cmd == "put") {
      std::string k, v;
      in >> k >> v;
      auto r = c.kv().Put(ctx, k, v);
      if (r.ok()) {
        std::cout << "ok " << r->header().revision() << std::endl;
      } else {
        std::cout << "err " << r.status().ToString() << std::endl;
      }
    } else if (cmd == "get") {
      std::string k;
      in >> k;
      auto r = c.kv().Get(ctx, k);
      if (!r.ok()) {
        std::cout << "err " << r.status().ToString() << std::endl;
      } else if (r->kvs_size() == 0) {
        std::cout << "none" << std::endl;
      } else {
        std::cout << "ok " << r->kvs(0).value() << std::endl;
      }
    } else if (cmd == "pinned") {
      std::cout << (c.balancer().AnyUp() ? c.balancer().Pinned() : "") << std::endl;
    } else if (cmd == "endpoints") {
      std::string list, ep;
      in >> list;
      std::vector<std::string> eps;
      std::istringstream split(list);
      while (std::getline(split, ep, ',')) eps.push_back(ep);
      auto s = c.SetEndpoints(eps);
      std::cout << (s.ok() ? "ok" : "err " + s.ToString()) << std::endl;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
    cancel();
  }
  (void)c.Close();
  return 0;
}
