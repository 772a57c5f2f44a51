#pragma once

// Read-only calls on the system bus through sd-bus, opened at the first call rather than with the
// program: libsystemd brings compression and crypto libraries the client would otherwise map at
// every start for a few readings. A connection, its authentication and every call share one
// deadline, so a bus that never answers costs that long and no more; no descriptor is accepted.

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>

#include "internal/base/context.h"

namespace fenwyr::sdbus {

enum class Status {
  kOk,
  // No bus to connect to (none runs here, or the library is missing).
  kNoBus,
  // The bus answered, but the service asked for is not on it.
  kNoService,
  // The bus did not let us in, or not in time.
  kFailed,
  // Connected, but the call failed, was refused or was not answered in time.
  kCallFailed,
};

// The functions used, by their sd-bus names.
struct Library {
  decltype(&sd_bus_new) bus_new = nullptr;
  decltype(&sd_bus_set_address) set_address = nullptr;
  decltype(&sd_bus_set_bus_client) set_bus_client = nullptr;
  decltype(&sd_bus_negotiate_fds) negotiate_fds = nullptr;
  decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout = nullptr;
  decltype(&sd_bus_start) start = nullptr;
  decltype(&sd_bus_process) process = nullptr;
  decltype(&sd_bus_wait) wait = nullptr;
  decltype(&sd_bus_is_ready) is_ready = nullptr;
  decltype(&sd_bus_close_unref) close_unref = nullptr;
  decltype(&sd_bus_message_new_method_call) new_method_call = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_message_enter_container) enter_container = nullptr;
  decltype(&sd_bus_message_exit_container) exit_container = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_error_has_name) error_has_name = nullptr;
};

// Loaded once; nullptr when the library or one of its functions is missing.
const Library* Load();

// `given`, else $DBUS_SYSTEM_BUS_ADDRESS, else the system's socket.
std::string SystemBusAddress(const std::string& given);

class Message {
 public:
  explicit Message(const Library& lib) : lib_(lib) {}
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  sd_bus_message** out() { return &m_; }
  sd_bus_message* get() const { return m_; }

 private:
  const Library& lib_;
  sd_bus_message* m_ = nullptr;
};

class BusError {
 public:
  explicit BusError(const Library& lib) : lib_(lib) {}
  ~BusError() { lib_.error_free(&e_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &e_; }
  bool Is(const char* name) const { return lib_.error_has_name(&e_, name) > 0; }

 private:
  const Library& lib_;
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// The bus answered a call with an error: the service is not there (kNoService), or it refused.
Status CallFailure(const BusError& error);

// One connection to `address`, every step of it bounded by one deadline.
class Connection {
 public:
  Connection(const Library& lib, const std::string& address, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status status() const { return status_; }

  // A method call with what is left of the deadline; `append` adds its arguments.
  template <typename Append>
  int Call(const char* service, const char* path, const char* interface, const char* member,
           BusError& error, Message& reply, Append append) {
    Message m(lib_);
    int r = lib_.new_method_call(bus_, m.out(), service, path, interface, member);
    if (r < 0) return r;
    r = append(m.get());
    if (r < 0) return r;
    const auto left = Remaining();
    if (left == 0) return -ETIMEDOUT;
    return lib_.call(bus_, m.get(), left, error.get(), reply.out());
  }

  // Reads the property `name` of `interface` at `path` of `service`: `take` reads its value (a
  // variant of `type`) while the reply holds it. False when the call or `take` fails.
  template <typename Take>
  bool GetProperty(const char* service, const char* path, const char* interface, const char* name,
                   const char* type, Take take) {
    BusError error(lib_);
    Message reply(lib_);
    if (Call(service, path, "org.freedesktop.DBus.Properties", "Get", error, reply,
             [&](sd_bus_message* m) { return lib_.append(m, "ss", interface, name); }) < 0) {
      last_failure_ = CallFailure(error);
      return false;
    }
    last_failure_ = Status::kCallFailed;
    if (lib_.enter_container(reply.get(), 'v', type) <= 0) return false;
    return take(reply.get());
  }
  // Why the last GetProperty failed.
  Status last_failure() const { return last_failure_; }

 private:
  // Microseconds left before the deadline; 0 once it has passed.
  uint64_t Remaining() const;

  const Library& lib_;
  const base::Clock::time_point deadline_;
  sd_bus* bus_ = nullptr;
  Status status_ = Status::kFailed;
  Status last_failure_ = Status::kCallFailed;
};

}  // namespace fenwyr::sdbus
