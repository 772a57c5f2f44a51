// The system bus through sd-bus (internal/utils/sdbus), opened at the first call.

#include <string_view>

#include "internal/tools/probes/bus.h"
#include "internal/utils/sdbus/sdbus.h"

namespace fenwyr::probes {
namespace {

using sdbus::BusError;
using sdbus::Message;

BusStatus From(sdbus::Status s) {
  switch (s) {
    case sdbus::Status::kOk:
      return BusStatus::kOk;
    case sdbus::Status::kNoBus:
      return BusStatus::kNoBus;
    case sdbus::Status::kNoService:
      return BusStatus::kNoService;
    case sdbus::Status::kFailed:
      return BusStatus::kFailed;
    case sdbus::Status::kCallFailed:
      return BusStatus::kCallFailed;
  }
  return BusStatus::kFailed;
}

class Connection : public sdbus::Connection {
 public:
  Connection(const sdbus::Library& lib, const BusOptions& options)
      : sdbus::Connection(lib, sdbus::SystemBusAddress(options.address), options.timeout) {}
};

int NoArguments(sd_bus_message*) { return 0; }

BusStatus FailureOf(const BusError& error) { return From(sdbus::CallFailure(error)); }

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

ServiceUnits ReadServiceUnits(const BusOptions& options) {
  ServiceUnits out;
  const sdbus::Library* lib = sdbus::Load();
  if (lib == nullptr) return out;
  Connection bus(*lib, options);
  out.status = From(bus.status());
  if (out.status != BusStatus::kOk) return out;

  BusError error(*lib);
  Message reply(*lib);
  if (bus.Call(kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
               "ListUnits", error, reply, NoArguments) < 0) {
    out.status = FailureOf(error);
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
  const sdbus::Library* lib = sdbus::Load();
  if (lib == nullptr) return out;
  Connection bus(*lib, options);
  out.status = From(bus.status());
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
      out.status = FailureOf(error);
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
    return bus.GetProperty(kLogind, path.c_str(), kSessionInterface, property, type, take);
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
