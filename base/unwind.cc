#include "base/unwind.h"

#include <unwind.h>

namespace unicorv::base {
namespace {

struct Walk {
  uintptr_t* frames;
  int max;
  int n;
  bool skipped_self;
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (!w->skipped_self) {  // Unwind's own frame
    w->skipped_self = true;
    return _URC_NO_REASON;
  }
  if (w->n >= w->max) return _URC_END_OF_STACK;
  uintptr_t pc = _Unwind_GetIP(ctx);
  if (pc == 0) return _URC_END_OF_STACK;
  w->frames[w->n++] = pc;
  return _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline)) int Unwind(uintptr_t* frames, int max) {
  Walk w{frames, max, 0, false};
  _Unwind_Backtrace(OnFrame, &w);
  return w.n;
}

void WarmUnwinder() {
  uintptr_t frames[4];
  (void)Unwind(frames, 4);
}

}  // namespace unicorv::base
