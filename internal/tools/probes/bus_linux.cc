// The system bus through sd-bus. libsystemd brings compression and crypto libraries the client
// would otherwise load at start for two probes, so it is opened at the first call.

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/tools/probes/bus.h"

namespace fenwyr::probes {
namespace {

// The functions used, by their sd-bus names.
struct SdBus {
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

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// nullptr when the library or one of its functions is missing.
const SdBus* Library() {
  static const SdBus* const bus = []() -> const SdBus* {
    void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto* b = new SdBus();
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

std::string AddressOf(const BusOptions& options) {
  if (!options.address.empty()) return options.address;
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  return "unix:path=/run/dbus/system_bus_socket";
}

uint64_t Micros(base::Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<uint64_t>(us) : 1;
}

class Message {
 public:
  explicit Message(const SdBus& lib) : lib_(lib) {}
  ~Message() {
    if (m_ != nullptr) lib_.message_unref(m_);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  sd_bus_message** out() { return &m_; }
  sd_bus_message* get() const { return m_; }

 private:
  const SdBus& lib_;
  sd_bus_message* m_ = nullptr;
};

class BusError {
 public:
  explicit BusError(const SdBus& lib) : lib_(lib) {}
  ~BusError() { lib_.error_free(&e_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &e_; }
  bool Is(const char* name) const { return lib_.error_has_name(&e_, name) > 0; }

 private:
  const SdBus& lib_;
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// One connection, every step of it bounded by one deadline.
class Connection {
 public:
  Connection(const SdBus& lib, const BusOptions& options)
      : lib_(lib), deadline_(base::Clock::now() + options.timeout) {
    if (lib_.bus_new(&bus_) < 0) {
      bus_ = nullptr;
      status_ = BusStatus::kFailed;
      return;
    }
    const std::string address = AddressOf(options);
    lib_.set_address(bus_, address.c_str());
    lib_.set_bus_client(bus_, 1);
    lib_.negotiate_fds(bus_, 0);
    // The hello that opens the connection waits this long at most as well.
    lib_.set_method_call_timeout(bus_, Micros(options.timeout));
    const int r = lib_.start(bus_);
    if (r < 0) {
      // Nothing listens there: no bus on this machine.
      status_ = (r == -ENOENT || r == -ECONNREFUSED || r == -ENOTDIR || r == -EINVAL)
                    ? BusStatus::kNoBus
                    : BusStatus::kFailed;
      return;
    }
    // Authentication and the hello: sd-bus's own wait for them is far longer than ours.
    for (;;) {
      if (lib_.is_ready(bus_) > 0) {
        status_ = BusStatus::kOk;
        return;
      }
      const int p = lib_.process(bus_, nullptr);
      if (p < 0) {
        status_ = BusStatus::kFailed;
        return;
      }
      if (p > 0) continue;
      const auto now = base::Clock::now();
      if (now >= deadline_ || lib_.wait(bus_, Micros(deadline_ - now)) < 0) {
        status_ = BusStatus::kFailed;
        return;
      }
    }
  }
  ~Connection() {
    if (bus_ != nullptr) lib_.close_unref(bus_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  BusStatus status() const { return status_; }

  // A method call with what is left of the deadline; `append` adds its arguments.
  template <typename Append>
  int Call(const char* service, const char* path, const char* interface, const char* member,
           BusError& error, Message& reply, Append append) {
    Message m(lib_);
    int r = lib_.new_method_call(bus_, m.out(), service, path, interface, member);
    if (r < 0) return r;
    r = append(m.get());
    if (r < 0) return r;
    const auto now = base::Clock::now();
    if (now >= deadline_) return -ETIMEDOUT;
    return lib_.call(bus_, m.get(), Micros(deadline_ - now), error.get(), reply.out());
  }

 private:
  const SdBus& lib_;
  const base::Clock::time_point deadline_;
  sd_bus* bus_ = nullptr;
  BusStatus status_ = BusStatus::kFailed;
};

int NoArguments(sd_bus_message*) { return 0; }

// The bus answered the call with an error: the service is not there, or it refused.
BusStatus CallFailure(const BusError& error) {
  if (error.Is("org.freedesktop.DBus.Error.ServiceUnknown") ||
      error.Is("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return BusStatus::kNoService;
  }
  return BusStatus::kCallFailed;
}

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

ServiceUnits ReadServiceUnits(const BusOptions& options) {
  ServiceUnits out;
  const SdBus* lib = Library();
  if (lib == nullptr) return out;
  Connection bus(*lib, options);
  out.status = bus.status();
  if (out.status != BusStatus::kOk) return out;

  BusError error(*lib);
  Message reply(*lib);
  if (bus.Call(kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
               "ListUnits", error, reply, NoArguments) < 0) {
    out.status = CallFailure(error);
    return out;
  }
  constexpr const char* kUnit = "(ssssssouso)";
  if (lib->enter_container(reply.get(), 'a', kUnit) < 0) {
    out.status = BusStatus::kCallFailed;
    return out;
  }
  for (;;) {
    const char* name = nullptr;
    const char* description = nullptr;
    const char* load = nullptr;
    const char* active = nullptr;
    const char* sub = nullptr;
    const char* following = nullptr;
    const char* path = nullptr;
    uint32_t job = 0;
    const char* job_type = nullptr;
    const char* job_path = nullptr;
    const int r = lib->read(reply.get(), kUnit, &name, &description, &load, &active, &sub,
                            &following, &path, &job, &job_type, &job_path);
    if (r < 0) {
      out.status = BusStatus::kCallFailed;
      out.active_states.clear();
      return out;
    }
    if (r == 0) break;
    if (name != nullptr && active != nullptr && std::string_view(name).ends_with(".service")) {
      out.active_states.emplace_back(active);
    }
  }
  return out;
}

LoginSession ReadLoginSession(const BusOptions& options) {
  LoginSession out;
  const SdBus* lib = Library();
  if (lib == nullptr) return out;
  Connection bus(*lib, options);
  out.status = bus.status();
  if (out.status != BusStatus::kOk) return out;

  std::string path;
  {
    BusError error(*lib);
    Message reply(*lib);
    // "auto": the caller's own session, else its user's graphical one (an application a desktop
    // starts runs outside the session's own group).
    if (bus.Call(kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                 error, reply,
                 [&](sd_bus_message* m) { return lib->append(m, "s", "auto"); }) < 0) {
      if (error.Is("org.freedesktop.login1.NoSuchSession")) return out;
      out.status = CallFailure(error);
      return out;
    }
    const char* p = nullptr;
    if (lib->read(reply.get(), "o", &p) <= 0 || p == nullptr) {
      out.status = BusStatus::kCallFailed;
      return out;
    }
    path = p;
  }

  // A property of the session; `take` reads it while the reply still holds it.
  auto get = [&](const char* property, const char* type, auto take) -> bool {
    BusError error(*lib);
    Message reply(*lib);
    if (bus.Call(kLogind, path.c_str(), kProperties, "Get", error, reply, [&](sd_bus_message* m) {
          return lib->append(m, "ss", kSessionInterface, property);
        }) < 0) {
      return false;
    }
    if (lib->enter_container(reply.get(), 'v', type) <= 0) return false;
    return take(reply.get());
  };
  const bool ok = get("Type", "s",
                      [&](sd_bus_message* m) {
                        const char* type = nullptr;
                        if (lib->read(m, "s", &type) <= 0 || type == nullptr) return false;
                        out.type = type;
                        return true;
                      }) &&
                  get("Remote", "b", [&](sd_bus_message* m) {
                    int remote = 0;
                    if (lib->read(m, "b", &remote) <= 0) return false;
                    out.remote = remote != 0;
                    return true;
                  });
  if (!ok) {
    out.status = BusStatus::kCallFailed;
    out.type.clear();
    out.remote = false;
    return out;
  }
  out.found = true;
  return out;
}

}  // namespace fenwyr::probes
