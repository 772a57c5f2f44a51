#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenwyr::base {

// HTTP header fields: names compare without regard to ASCII case, values keep their order.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a value to the field `name`.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace fenwyr::base
