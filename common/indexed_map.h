// The object type of our JSON values: members keep their insertion order, as in the records we
// write, and large objects are found through a hash index instead of a scan. A plan lists every
// file of a release as one object; with a scan per member, reading a plan of 40,000 files alone
// took seconds, since the parser looks up each member before adding it.
#pragma once

#include <cstddef>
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

namespace kivo {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedOrderedMap : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedOrderedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedOrderedMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(init.begin(), init.end());
  }

  template <class KeyType>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& value) {
    if (auto found = position(key); found != npos) return {this->begin() + found, false};
    Container::emplace_back(std::forward<KeyType>(key), std::move(value));
    appended();
    return {std::prev(this->end()), true};
  }

  template <class KeyType>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  template <class KeyType>
  const T& operator[](KeyType&& key) const {
    return at(key);
  }

  template <class KeyType>
  T& at(const KeyType& key) {
    auto found = position(key);
    if (found == npos) throw std::out_of_range("key not found");
    return Container::operator[](found).second;
  }
  template <class KeyType>
  const T& at(const KeyType& key) const {
    auto found = position(key);
    if (found == npos) throw std::out_of_range("key not found");
    return Container::operator[](found).second;
  }

  template <class KeyType>
  iterator find(const KeyType& key) {
    auto found = position(key);
    return found == npos ? this->end() : this->begin() + found;
  }
  template <class KeyType>
  const_iterator find(const KeyType& key) const {
    auto found = position(key);
    return found == npos ? this->end() : this->begin() + found;
  }

  template <class KeyType>
  size_type count(const KeyType& key) const {
    return position(key) == npos ? 0 : 1;
  }

  template <class KeyType, std::enable_if_t<!std::is_convertible_v<KeyType, const_iterator>, int> = 0>
  size_type erase(const KeyType& key) {
    auto found = position(key);
    if (found == npos) return 0;
    erase(this->begin() + found);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // The keys are const, so the tail is moved down by destroying and constructing in place.
    for (auto it = first; std::next(it, removed) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    rebuild();  // positions moved
    return this->begin() + offset;
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
    indexed_ = 0;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (auto found = position(value.first); found != npos) return {this->begin() + found, false};
    Container::push_back(value);
    appended();
    return {std::prev(this->end()), true};
  }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Below this size a scan is as fast as hashing and costs no memory.
  static constexpr std::size_t kIndexFrom = 16;

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Open addressing over positions: a slot holds position + 1, or 0 when empty. The table is kept
  // up to date by every change made through this class, so a lookup never writes and a const
  // object may be read from several threads at once. It covers exactly the first `indexed_`
  // members; should the vector have been changed some other way, lookups fall back to a scan.
  template <class KeyType>
  std::size_t position(const KeyType& key) const {
    const std::string_view text(key);
    if (slots_.empty() || indexed_ != this->size()) {
      for (std::size_t i = 0; i < this->size(); ++i)
        if (std::string_view(Container::operator[](i).first) == text) return i;
      return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(text) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return npos;
      if (std::string_view(Container::operator[](slot - 1).first) == text) return slot - 1;
    }
  }

  void appended() {
    if (this->size() < kIndexFrom) return;
    if (slots_.empty() || indexed_ + 1 != this->size() || this->size() * 2 > slots_.size()) return rebuild();
    place(this->size() - 1);
    indexed_ = this->size();
  }

  void place(std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash(std::string_view(Container::operator[](index).first)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(index + 1);
  }

  void rebuild() {
    if (this->size() < kIndexFrom) {
      slots_ = {};
      indexed_ = 0;
      return;
    }
    std::size_t capacity = 64;
    while (capacity < this->size() * 4) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < this->size(); ++i) place(i);
    indexed_ = this->size();
  }

  std::vector<std::uint32_t> slots_;
  std::size_t indexed_ = 0;
};

}  // namespace kivo
