/*
 * Loads libsystemd at run time and opens bus connections through the functions found in it. The
 * function table is filled once and shared by reference with connections, messages and errors. A
 * connection fixes its deadline on construction, configures and starts the bus, then drives it
 * until it is ready or time runs out. Later calls get only what is left of that same deadline.
 */
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

#include "internal/utils/sdbus/sdbus.h"

namespace fenwyr::sdbus {
namespace {

// The field's own type gives the cast its target, so each symbol takes the signature declared in
// sd-bus's header.
template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// Rounds down to whole microseconds but never below 1: sd-bus takes a call timeout of 0 as its own
// default. With 400 ns left, the result is 1.
uint64_t Micros(base::Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<uint64_t>(us) : 1;
}

}  // namespace

const Library* Load() {
  // A failed load is kept too: later calls get the same nullptr without trying again.
  static const Library* const bus = []() -> const Library* {
    void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto* b = new Library();
    const bool ok =
        Bind(lib, "sd_bus_new", b->bus_new) && Bind(lib, "sd_bus_set_address", b->set_address) &&
        Bind(lib, "sd_bus_set_bus_client", b->set_bus_client) &&
        Bind(lib, "sd_bus_negotiate_fds", b->negotiate_fds) &&
        Bind(lib, "sd_bus_set_method_call_timeout", b->set_method_call_timeout) &&
        Bind(lib, "sd_bus_start", b->start) && Bind(lib, "sd_bus_process", b->process) &&
        Bind(lib, "sd_bus_wait", b->wait) && Bind(lib, "sd_bus_is_ready", b->is_ready) &&
        Bind(lib, "sd_bus_close_unref", b->close_unref) &&
        Bind(lib, "sd_bus_message_new_method_call", b->new_method_call) &&
        Bind(lib, "sd_bus_message_append", b->append) && Bind(lib, "sd_bus_call", b->call) &&
        Bind(lib, "sd_bus_message_enter_container", b->enter_container) &&
        Bind(lib, "sd_bus_message_exit_container", b->exit_container) &&
        Bind(lib, "sd_bus_message_read", b->read) &&
        Bind(lib, "sd_bus_message_unref", b->message_unref) &&
        Bind(lib, "sd_bus_error_free", b->error_free) &&
        Bind(lib, "sd_bus_error_has_name", b->error_has_name);
    if (!ok) {
      delete b;
      return nullptr;
    }
    return b;
  }();
  return bus;
}

std::string SystemBusAddress(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable set to nothing counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return "unix:path=/run/dbus/system_bus_socket";
}

Message::~Message() {
  if (m_ != nullptr) lib_.message_unref(m_);
}

// An error that was never filled in, as when the call ran out of time before sending, matches
// neither name and gives kCallFailed.
Status CallFailure(const BusError& error) {
  if (error.Is("org.freedesktop.DBus.Error.ServiceUnknown") ||
      error.Is("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return Status::kNoService;
  }
  return Status::kCallFailed;
}

Connection::Connection(const Library& lib, const std::string& address,
                       std::chrono::milliseconds timeout)
    : lib_(lib), deadline_(base::Clock::now() + timeout) {
  if (lib_.bus_new(&bus_) < 0) {
    bus_ = nullptr;
    status_ = Status::kFailed;
    return;
  }
  // These settings must come before the start; sd-bus refuses them afterwards.
  lib_.set_address(bus_, address.c_str());
  lib_.set_bus_client(bus_, 1);
  lib_.negotiate_fds(bus_, 0);
  // The hello that opens the connection waits this long at most as well.
  lib_.set_method_call_timeout(bus_, Micros(timeout));
  const int r = lib_.start(bus_);
  if (r < 0) {
    // Nothing listens there: no bus on this machine.
    status_ = (r == -ENOENT || r == -ECONNREFUSED || r == -ENOTDIR || r == -EINVAL)
                  ? Status::kNoBus
                  : Status::kFailed;
    return;
  }
  // Authentication and the hello: sd-bus's own wait for them is far longer than ours.
  for (;;) {
    if (lib_.is_ready(bus_) > 0) {
      status_ = Status::kOk;
      return;
    }
    const int p = lib_.process(bus_, nullptr);
    if (p < 0) {
      status_ = Status::kFailed;
      return;
    }
    // Progress was made and more may be queued, so process again before sleeping.
    if (p > 0) continue;
    const auto now = base::Clock::now();
    // With a 500 ms timeout and 120 ms spent, this waits 380000 microseconds at most.
    if (now >= deadline_ || lib_.wait(bus_, Micros(deadline_ - now)) < 0) {
      status_ = Status::kFailed;
      return;
    }
  }
}

Connection::~Connection() {
  if (bus_ != nullptr) lib_.close_unref(bus_);
}

// 0 can only mean the deadline has passed, since Micros gives at least 1; Call relies on this to
// return -ETIMEDOUT.
uint64_t Connection::Remaining() const {
  const auto now = base::Clock::now();
  return now >= deadline_ ? 0 : Micros(deadline_ - now);
}

}  // namespace fenwyr::sdbus
