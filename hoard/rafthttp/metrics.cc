/*
 * Builds the transport's five metric vectors on first use and hands every caller the same set. The
 * inline helpers in the header go through this accessor for each count, so whichever is called
 * first also registers the metrics.
 */
#include "hoard/rafthttp/metrics.h"

namespace unicorv::hoard::rafthttp {

NetworkMetrics& Metrics() {
  namespace m = base::metrics;
  // Initialisation of a function-local static runs once, even when several threads make the first
  // call together. The object is never deleted, so threads still counting while the process exits
  // find it in place.
  static NetworkMetrics* metrics = [] {
    auto* nm = new NetworkMetrics;
    nm->sent_bytes = m::NewCounterVec({.Namespace = "hoard", .Subsystem = "network", .Name = "peer_sent_bytes_total",
                                       .Help = "The total number of bytes sent to peers."},
                                      {"To"});
    nm->received_bytes =
        m::NewCounterVec({.Namespace = "hoard", .Subsystem = "network", .Name = "peer_received_bytes_total",
                          .Help = "The total number of bytes received from peers."},
                         {"From"});
    nm->sent_failures =
        m::NewCounterVec({.Namespace = "hoard", .Subsystem = "network", .Name = "peer_sent_failures_total",
                          .Help = "The total number of send failures from peers."},
                         {"To"});
    nm->received_failures =
        m::NewCounterVec({.Namespace = "hoard", .Subsystem = "network", .Name = "peer_received_failures_total",
                          .Help = "The total number of receive failures from peers."},
                         {"From"});
    // Bucket bounds double from 0.1 ms: 0.0001, 0.0002 and so on, the fourteenth being 0.0001 *
    // 2^13 = 0.8192 seconds.
    nm->round_trip_time = m::NewHistogramVec(
        {.Namespace = "hoard", .Subsystem = "network", .Name = "peer_round_trip_time_seconds",
         .Help = "Round-Trip-Time histogram between peers."},
        m::ExponentialBuckets(0.0001, 2, 14), {"To"});
    auto& reg = m::DefaultRegistry();
    reg.MustRegister(nm->sent_bytes);
    reg.MustRegister(nm->received_bytes);
    reg.MustRegister(nm->sent_failures);
    reg.MustRegister(nm->received_failures);
    reg.MustRegister(nm->round_trip_time);
    return nm;
  }();
  return *metrics;
}

}  // namespace unicorv::hoard::rafthttp
