#pragma once

// The object type of base::Json: keys in insertion order, like nlohmann::ordered_map, with a hash
// index once an object has more than a few keys, so inserts and lookups do not grow with its size.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fenwyr::base {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap : public std::vector<std::pair<const Key, T>, Allocator> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedOrderedMap(const Allocator& alloc) noexcept(noexcept(Container(alloc)))
      : Container{alloc} {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container{alloc} {
    insert(init.begin(), init.end());
  }
  IndexedOrderedMap(const IndexedOrderedMap&) = default;
  IndexedOrderedMap(IndexedOrderedMap&& other) noexcept
      : Container(std::move(static_cast<Container&>(other))),
        slots_(std::move(other.slots_)),
        indexed_(std::exchange(other.indexed_, 0)) {}
  IndexedOrderedMap& operator=(const IndexedOrderedMap&) = default;
  IndexedOrderedMap& operator=(IndexedOrderedMap&& other) noexcept {
    Container::operator=(std::move(static_cast<Container&>(other)));
    slots_ = std::move(other.slots_);
    indexed_ = std::exchange(other.indexed_, 0);
    return *this;
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    const size_t h = Hash(key);
    if (auto pos = Find(key, h); pos != kNone) return {this->begin() + pos, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    Indexed(this->size() - 1, h);
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  size_type count(const K& key) const {
    return Find(key, Hash(key)) == kNone ? 0 : 1;
  }

  template <class K>
  iterator find(const K& key) {
    const size_t pos = Find(key, Hash(key));
    return pos == kNone ? this->end() : this->begin() + pos;
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_t pos = Find(key, Hash(key));
    return pos == kNone ? this->end() : this->begin() + pos;
  }

  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto n = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Keys are const: shift the tail down by destroying and re-making each element in place.
    for (auto it = first; std::next(it, n) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, n))};
    }
    Container::resize(this->size() - static_cast<size_type>(n));
    Rebuild();  // positions moved
    return this->begin() + offset;
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
    indexed_ = 0;
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    const size_t h = Hash(value.first);
    if (auto pos = Find(value.first, h); pos != kNone) return {this->begin() + pos, false};
    Container::push_back(value);
    Indexed(this->size() - 1, h);
    return {std::prev(this->end()), true};
  }
  template <typename InputIt,
            typename = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Below this many keys a scan is faster than hashing and the index is not built.
  static constexpr size_t kIndexFrom = 8;

  const Key& KeyAt(size_t pos) const { return Container::operator[](pos).first; }

  template <class K>
  static size_t Hash(const K& key) {
    return std::hash<std::string_view>{}(std::string_view(key));
  }

  // Each slot: the high 32 bits of the key's hash, and its position + 1 (0: empty).
  static uint64_t Slot(size_t h, size_t pos) {
    return (static_cast<uint64_t>(h >> 32) << 32) | static_cast<uint32_t>(pos + 1);
  }

  template <class K>
  size_t Find(const K& key, size_t h) const {
    const size_t n = this->size();
    if (n < kIndexFrom) {
      for (size_t i = 0; i < n; ++i) {
        if (KeyAt(i) == key) return i;
      }
      return kNone;
    }
    // Every change through this class keeps the index current; this catches one made through the
    // vector's own members.
    if (indexed_ != n) Rebuild();
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNone;
      const size_t pos = static_cast<uint32_t>(s) - 1;
      if (static_cast<uint32_t>(s >> 32) == tag && KeyAt(pos) == key) return pos;
    }
  }

  // Records the element just appended at `pos`.
  void Indexed(size_t pos, size_t h) {
    if (this->size() < kIndexFrom) return;
    if (indexed_ != pos || slots_.size() < 2 * this->size()) {
      Rebuild();
      return;
    }
    Place(h, pos);
    indexed_ = pos + 1;
  }

  void Place(size_t h, size_t pos) const {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = Slot(h, pos);
  }

  void Rebuild() const {
    if (this->size() < kIndexFrom) {
      slots_.clear();
      indexed_ = 0;
      return;
    }
    size_t cap = 16;
    while (cap < 4 * this->size()) cap *= 2;
    slots_.assign(cap, 0);
    for (size_t pos = 0; pos < this->size(); ++pos) Place(Hash(KeyAt(pos)), pos);
    indexed_ = this->size();
  }

  // Mutable only for that catching up; otherwise const lookups never write.
  mutable std::vector<uint64_t> slots_;  // open addressing, power-of-two size, at most half full
  mutable size_t indexed_ = 0;           // elements the index covers (a prefix of the vector)
};

}  // namespace fenwyr::base
