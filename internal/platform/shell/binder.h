#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace fenwyr::shell {

using base::Json;

// 32-bit FNV-1a of a method's full name ("<package path>.<Type>.<Method>"); the interface calls
// methods by this number.
uint32_t MethodID(std::string_view full_name);

// A bound method: the context is the call's own (a child of the shell's, ended when it returns), `args` is the positional JSON array of the call.
using MethodFunc = std::function<base::Result<Json>(const base::Context& ctx, const Json& args)>;

struct MethodInfo {
  std::string name;  // full name
  uint32_t id = 0;
  int args = 0;  // positional arguments the interface sends (the context is not one)
};

namespace internal {

template <typename T>
inline constexpr bool kIsResult = false;
template <typename T>
inline constexpr bool kIsResult<base::Result<T>> = true;

// Conversions go through base::Json (key order kept); types that only know nlohmann::json (the
// NLOHMANN_DEFINE_TYPE macros) convert through it.
template <typename T>
Json ToJson(const T& value) {
  if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(value);
  } else {
    return Json(nlohmann::json(value));
  }
}

template <typename T>
T FromJson(const Json& j) {
  if constexpr (requires { j.template get<T>(); }) {
    return j.template get<T>();
  } else {
    return nlohmann::json(j).template get<T>();
  }
}

// A number that the parameter's type cannot hold exactly is a type error: nlohmann's conversion
// would narrow it silently (4294967297 into an int becomes 1).
template <typename T>
void CheckNumberFits(const Json& j) {
  if (!j.is_number()) return;  // nlohmann reports the wrong type itself
  bool fits = true;
  if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      fits = std::in_range<T>(j.get<uint64_t>());
    } else if (j.is_number_integer()) {
      fits = std::in_range<T>(j.get<int64_t>());
    } else {
      const long double d = j.get<double>();
      fits = std::isfinite(d) && std::trunc(d) == d &&
             d >= static_cast<long double>(std::numeric_limits<T>::min()) &&
             d <= static_cast<long double>(std::numeric_limits<T>::max());
    }
  } else if constexpr (std::is_same_v<T, float>) {
    const double d = j.get<double>();
    fits = !std::isfinite(d) || std::fabs(d) <= std::numeric_limits<float>::max();
  }
  if (!fits) {
    throw nlohmann::json::type_error::create(
        302, "number " + j.dump() + " does not fit the parameter's type", nullptr);
  }
}

template <typename T>
struct NumberCheck {
  static void Run(const Json&) {}
};
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct NumberCheck<T> {
  static void Run(const Json& j) { CheckNumberFits<T>(j); }
};
template <typename T>
struct NumberCheck<std::vector<T>> {
  static void Run(const Json& j) {
    if (!j.is_array()) return;
    for (const auto& e : j) NumberCheck<T>::Run(e);
  }
};

// Turns a method's return value into the call's result.
template <typename R>
struct ResultAdapter {
  template <typename F>
  static base::Result<Json> Run(F&& f) {
    if constexpr (std::is_void_v<R>) {
      f();
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, base::Status>) {
      auto st = f();
      if (!st) return base::Fail(st.error());
      return Json(nullptr);
    } else if constexpr (kIsResult<R>) {
      auto r = f();
      if (!r) return base::Fail(r.error());
      return ToJson(*r);
    } else {
      return ToJson(f());
    }
  }
};

template <typename... Args>
struct ArgList {
  static constexpr bool kTakesContext =
      sizeof...(Args) > 0 &&
      std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<Args..., void>>>,
                     base::Context>;
  static constexpr int kJsonArgs = static_cast<int>(sizeof...(Args)) - (kTakesContext ? 1 : 0);
};

// Converts the positional JSON arguments and calls `fn`; conversion errors reject the call.
template <typename R, typename... Args>
MethodFunc MakeMethod(std::string name, std::function<R(Args...)> fn) {
  using List = ArgList<Args...>;
  return [name = std::move(name), fn = std::move(fn)](const base::Context& ctx,
                                                      const Json& args) -> base::Result<Json> {
    if (!args.is_array()) {
      return base::Fail("method '" + name + "': arguments must be a JSON array");
    }
    if (static_cast<int>(args.size()) != List::kJsonArgs) {
      return base::Fail("method '" + name + "' takes " + std::to_string(List::kJsonArgs) +
                        " arguments, received " + std::to_string(args.size()));
    }
    constexpr size_t kSkip = List::kTakesContext ? 1 : 0;
    size_t index = 0;
    try {
      // Unused when the method takes no arguments.
      [[maybe_unused]] auto convert = [&]<typename A>(std::type_identity<A>) -> std::decay_t<A> {
        size_t i = index++;
        if constexpr (std::is_same_v<std::decay_t<A>, base::Context>) {
          return ctx;
        } else {
          NumberCheck<std::decay_t<A>>::Run(args[i - kSkip]);
          return FromJson<std::decay_t<A>>(args[i - kSkip]);
        }
      };
      // Braced initialisation evaluates left to right, so the arguments convert in order.
      std::tuple<std::decay_t<Args>...> values{convert(std::type_identity<Args>{})...};
      return ResultAdapter<R>::Run([&]() -> R {
        return std::apply([&](auto&... a) -> R { return fn(std::move(a)...); }, values);
      });
    } catch (const nlohmann::json::exception& e) {
      return base::Fail("method '" + name + "': argument " + std::to_string(index - kSkip) + ": " +
                        e.what());
    }
  };
}

}  // namespace internal

// The methods of one service type, registered one line each:
//
//   shell::ServiceDef def("fenwyr/internal/services/greet", "Service");
//   def.Method("Greet", svc, &greet::Service::Greet);
//   auto st = binder.Bind(std::move(def));
//
// Method parameters are converted from the call's JSON arguments with nlohmann's from_json, a
// leading `const base::Context&` is the call's own; results go back with to_json (std::pair and
// std::tuple as arrays). A method returning base::Status or base::Result<T> rejects the call with
// its error's text.
class ServiceDef {
 public:
  ServiceDef(std::string package_path, std::string type_name);

  template <typename Obj, typename R, typename... Args>
  ServiceDef& Method(std::string name, Obj* obj, R (Obj::*method)(Args...)) {
    return Func(std::move(name), std::function<R(Args...)>([obj, method](Args... a) -> R {
                  return (obj->*method)(std::forward<Args>(a)...);
                }));
  }
  template <typename Obj, typename R, typename... Args>
  ServiceDef& Method(std::string name, const Obj* obj, R (Obj::*method)(Args...) const) {
    return Func(std::move(name), std::function<R(Args...)>([obj, method](Args... a) -> R {
                  return (obj->*method)(std::forward<Args>(a)...);
                }));
  }
  template <typename Obj, typename R, typename... Args>
  ServiceDef& Method(std::string name, Obj* obj, R (Obj::*method)(Args...) const) {
    return Method(std::move(name), static_cast<const Obj*>(obj), method);
  }

  // A free function or lambda with an explicit signature.
  template <typename R, typename... Args>
  ServiceDef& Func(const std::string& name, std::function<R(Args...)> fn) {
    std::string full = prefix_ + "." + name;
    methods_.push_back({MethodInfo{full, MethodID(full), internal::ArgList<Args...>::kJsonArgs},
                        internal::MakeMethod<R, Args...>(full, std::move(fn))});
    return *this;
  }
  template <typename F>
  ServiceDef& Func(std::string name, F fn) {
    return Func(std::move(name), std::function(std::move(fn)));
  }

  // "<package path>.<Type>".
  const std::string& type_name() const { return prefix_; }

 private:
  friend class Binder;
  struct Entry {
    MethodInfo info;
    MethodFunc func;
  };
  std::string prefix_;
  std::vector<Entry> methods_;
};

// The table of bound methods, by id and by full name. Binding happens at start-up; calls may come
// from any thread afterwards.
class Binder {
 public:
  // Adds every method of the service, or none: a second service of the same type and a method
  // whose id equals another's are refused.
  base::Status Bind(ServiceDef def);

  // Run the method on the calling thread. Unknown ids and names reject the call.
  base::Result<Json> CallByID(const base::Context& ctx, uint32_t id, const Json& args) const;
  base::Result<Json> CallByName(const base::Context& ctx, std::string_view name,
                                const Json& args) const;

  // Every bound method, sorted by name.
  std::vector<MethodInfo> Methods() const;
  // The table as JSON text: [{"name":...,"id":...,"args":...}, ...] sorted by name.
  std::string TableJSON() const;

 private:
  struct Bound {
    MethodInfo info;
    MethodFunc func;
  };
  static base::Result<Json> Invoke(const Bound& m, const base::Context& ctx, const Json& args);

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<const Bound>, std::less<>> by_name_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<const Bound>> by_id_ GUARDED_BY(mu_);
  std::map<std::string, bool, std::less<>> types_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::shell
