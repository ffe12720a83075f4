#include "base/http/default_mux.h"

namespace unicorv::base::http {

Mux& DefaultMux() {
  static Mux* mux = new Mux();  // never destroyed: handlers may run during exit
  return *mux;
}

}  // namespace unicorv::base::http
