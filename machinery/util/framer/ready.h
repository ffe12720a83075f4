// A byte stream that tells when it can be read without waiting: the other
// side of a Reader (io.h) for callers that hold no thread while they wait.
// A stream offers it by deriving from both.
#pragma once

#include <functional>
#include <span>

#include "machinery/util/framer/io.h"

namespace unicorv::machinery::util::framer {

class ReadyReader {
 public:
  virtual ~ReadyReader() = default;
  // `ready` runs whenever bytes, the end or an error arrive, and at once when
  // some are there already. It runs on the stream's own thread, maybe under
  // its locks, so it only hands the work on; once SetOnReady(nullptr)
  // returns it runs no more.
  virtual void SetOnReady(std::function<void()> ready) = 0;
  // Never waits: the bytes there (n > 0), {0, OK} when none are yet, Eof()
  // at the end, or the stream's error.
  virtual IoResult TryRead(std::span<char> buf) = 0;
};

}  // namespace unicorv::machinery::util::framer
