// A proxier run by a process that lives wholly inside a test's network
// namespace (started with nsenter), driven over standard input, one command
// a line, each answered "ok" or "error <why>" on standard output:
//
//   service NAME CLUSTER-IP PORT NODE-PORT [UDP]   add a service, TCP unless told (namespace "e2e")
//   endpoints NAME PORT IP[@NODE]...         set its endpoints (replacing the last); the proxy's node is "nstest"
//   lbservice NAME CLUSTER-IP PORT NODE-PORT HC-PORT   a load-balanced service kept to local endpoints
//   synced                                   both first lists are in
//   externalip NAME IP                       NAME (port 80) gets the external IP
//   manyports NAME CLUSTER-IP N              a service of N ports
//   manyendpoints NAME PORT N                N endpoint addresses for NAME
//   agentchains                              the node agent's marking chains
//   events                                   "ok N", then N lines "event ...": the object and node warnings
//   sync                                     one rule sync now: "ok MS BYTES GEN-MS"
//   text FILE                                the last sync's restore text into FILE
//   syncs                                    answers "ok N": successful rule syncs so far
//   quit
//
// Test-only.
#pragma once

namespace unicorv::pkg::proxy::nstest {

// argv: "iptables" or "userspace", then the minimum sync period in ms.
int DriverMain(int argc, char** argv);

}  // namespace unicorv::pkg::proxy::nstest
