#pragma once

// Read-only calls on the system bus: the service manager's unit list and the login manager's word
// on the session this process runs in. Each connects, asks and closes within one short timeout, so
// a bus that never answers costs a probe that long and no more. They ask only what an unprivileged
// reader may: no unit is started or changed, no authorization is requested, no descriptor is
// accepted. sd-bus is loaded at the first call, not with the program; without it there is no bus.

#include <chrono>
#include <string>

#include "internal/tools/probes/readers.h"

namespace fenwyr::probes {

// Where the bus readers connect and how long they wait.
struct BusOptions {
  // A D-Bus address; empty for $DBUS_SYSTEM_BUS_ADDRESS, else the system's socket.
  std::string address;
  // For everything: connecting, authenticating and every call.
  std::chrono::milliseconds timeout{2000};
};

ServiceUnits ReadServiceUnits(const BusOptions& options = {});
LoginSession ReadLoginSession(const BusOptions& options = {});

}  // namespace fenwyr::probes
