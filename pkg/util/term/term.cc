/*
 * Passes rows and columns to the terminal through the TIOCSWINSZ ioctl, with the pixel sizes left
 * at zero.
 */
#include "pkg/util/term/term.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace unicorv::pkg::util::term {

base::Status SetSize(int fd, TerminalSize size) {
  struct winsize ws{};
  ws.ws_row = size.Height;
  ws.ws_col = size.Width;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::ErrnoStatus(errno, "set terminal size");
  return base::OkStatus();
}

}  // namespace unicorv::pkg::util::term
