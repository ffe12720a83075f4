// For test servers whose handler answers nothing more: it returns only once
// its client has gone (a watch that sends no event, an answer held back).
#pragma once

#include "base/http/http.h"
#include "base/mutex.h"

namespace unicorv::base::http::testing {

inline void WaitUntilGone(const ServerRequest& r) {
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock l(mu);
  cv.Wait(l, r.gone, [] { return false; });
}

}  // namespace unicorv::base::http::testing
