/*
 * Keeps the table of service methods and runs them by id or by full name. Bind checks a
 * ServiceDef's methods and then adds them to two maps that share one Bound entry per method. A
 * call copies the entry's pointer under mu_ and runs the method after unlocking, and Invoke turns
 * exceptions into failed results.
 */
#include "internal/platform/shell/binder.h"

#include <algorithm>

namespace fenwyr::shell {

// Each byte is XORed in before the multiplication, which wraps modulo 2^32. The unsigned char
// keeps bytes above 127 from being sign-extended. An empty name gives the starting value.
uint32_t MethodID(std::string_view full_name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : full_name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

ServiceDef::ServiceDef(std::string package_path, std::string type_name)
    : prefix_(std::move(package_path) + "." + std::move(type_name)) {}

namespace {
std::string CollisionText(const std::string& method, const std::string& other) {
  return "oh wow, we're sorry about this! Amazingly, a hash collision was detected for method '" +
         method + "' (it generates the same hash as '" + other +
         "'). To use this method, please rename it. Sorry :(";
}
}  // namespace

// All checks come before the first insertion and under the same lock, so a refused service leaves
// the maps untouched.
base::Status Binder::Bind(ServiceDef def) {
  base::MutexLock lock(mu_);
  if (types_.count(def.prefix_) != 0) {
    return base::Fail("shell: bind " + def.prefix_ + ": a service of this type is already bound");
  }
  std::map<uint32_t, std::string> ids;  // this service's methods, checked before any is added
  for (const auto& m : def.methods_) {
    if (auto it = by_id_.find(m.info.id); it != by_id_.end()) {
      return base::Fail(CollisionText(m.info.name, it->second->info.name));
    }
    auto [it, added] = ids.emplace(m.info.id, m.info.name);
    if (!added) {
      // The same name gives the same id, so the names are compared to tell a repeated registration
      // from a real collision.
      if (it->second == m.info.name) {
        return base::Fail("shell: bind " + def.prefix_ + ": method '" + m.info.name +
                          "' is registered twice");
      }
      return base::Fail(CollisionText(m.info.name, it->second));
    }
  }
  for (auto& m : def.methods_) {
    auto bound = std::make_shared<const Bound>(Bound{m.info, std::move(m.func)});
    by_id_.emplace(bound->info.id, bound);
    by_name_.emplace(bound->info.name, bound);
  }
  types_.emplace(def.prefix_, true);
  return base::Ok();
}

// Exceptions stop here, so callers handle a throwing method like one that returned an error.
base::Result<Json> Binder::Invoke(const Bound& m, const base::Context& ctx, const Json& args) {
  try {
    return m.func(ctx, args);
  } catch (const std::exception& e) {
    return base::Fail("method '" + m.info.name + "' failed: " + e.what());
  } catch (...) {
    return base::Fail("method '" + m.info.name + "' failed");
  }
}

base::Result<Json> Binder::CallByID(const base::Context& ctx, uint32_t id, const Json& args) const {
  std::shared_ptr<const Bound> m;
  {
    base::MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return base::Fail("unknown bound method id " + std::to_string(id));
    // This copy keeps the method alive once the lock is released. Running it unlocked lets other
    // calls proceed and lets the method use the binder itself.
    m = it->second;
  }
  return Invoke(*m, ctx, args);
}

base::Result<Json> Binder::CallByName(const base::Context& ctx, std::string_view name,
                                      const Json& args) const {
  std::shared_ptr<const Bound> m;
  {
    base::MutexLock lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
      return base::Fail("unknown bound method name '" + std::string(name) + "'");
    }
    m = it->second;
  }
  return Invoke(*m, ctx, args);
}

std::vector<MethodInfo> Binder::Methods() const {
  base::MutexLock lock(mu_);
  std::vector<MethodInfo> out;
  out.reserve(by_name_.size());
  for (const auto& [name, m] : by_name_) out.push_back(m->info);
  return out;
}

std::string Binder::TableJSON() const {
  Json table = Json::array();
  // Methods() takes mu_ itself and returns copies, so the lock must not be held here.
  for (const auto& m : Methods()) {
    table.push_back(Json{{"name", m.name}, {"id", m.id}, {"args", m.args}});
  }
  return base::WriteJSON(table);
}

}  // namespace fenwyr::shell
