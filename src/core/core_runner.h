#pragma once

#include <string_view>

#include "util/error.h"

namespace mirtal {

// What the connect sequence needs from whoever runs the core: the in-session runner (Core)
// or the runner backed by the privileged service.
class coreRunner {
 public:
  virtual ~coreRunner() = default;

  // A core started through this runner is believed to be alive.
  virtual bool Running() = 0;
  // Stops any earlier core and starts one on this configuration (JSON text); returns once the
  // core accepts connections on 127.0.0.1:socksPort, or with the reason it could not.
  virtual Status Start(std::string_view config, int socksPort) = 0;
  // Ends the core if one runs; never fails.
  virtual void Stop() = 0;
};

}  // namespace mirtal
