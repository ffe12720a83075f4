// Whether a streaming answer's next bytes are here already, for callers
// that gather what arrived into one write instead of one per read.
#pragma once

namespace unicorv::base::http {

class BodyStream;

// Bytes of the body (or its end) are here already: a Next now would not
// wait for the peer. False for streams of other makers.
bool BodyReady(BodyStream& s);

}  // namespace unicorv::base::http
