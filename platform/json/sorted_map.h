// The object representation of Json: the interface of the std::map it
// replaces at about half the memory and a fraction of the allocations.
//
// Members live in blocks that never move, so a reference to a member stays
// valid until that member is erased, as with std::map; an index of pointers
// sorted by key gives lookup by binary search and iteration in key order. A
// block carries the index too, so a parsed or copied object is a single
// allocation of its exact size, where a std::map allocates a node per member.
//
// Unlike std::map, iterators (not references) are invalidated by inserting
// or erasing a member of the same object.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::json {

template <class Key, class T, class Compare = std::less<>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class SortedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using key_compare = Compare;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SortedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    template <bool C = Const>
    requires C Iter(const Iter<false>& other)
        : at_(other.at_) {}  // NOLINT: iterator to const_iterator

    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    Iter& operator++() { return ++at_, *this; }
    Iter operator++(int) { return Iter(at_++); }
    Iter& operator--() { return --at_, *this; }
    Iter operator--(int) { return Iter(at_--); }
    Iter& operator+=(difference_type n) { return at_ += n, *this; }
    Iter& operator-=(difference_type n) { return at_ -= n, *this; }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.at_ - b.at_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.at_ <=> b.at_; }

   private:
    friend class SortedMap;
    template <bool>
    friend class Iter;
    explicit Iter(value_type* const* at) : at_(at) {}
    value_type* const* at_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  SortedMap() = default;
  template <class It>
  SortedMap(It first, It last) {
    if constexpr (std::forward_iterator<It>) reserveBlock(std::distance(first, last));
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  SortedMap(std::initializer_list<value_type> init) : SortedMap(init.begin(), init.end()) {}
  SortedMap(const SortedMap& other) {
    reserveBlock(other.size());
    for (const auto& m : other) append(m);
  }
  SortedMap(SortedMap&& other) noexcept { swap(other); }
  SortedMap& operator=(SortedMap other) noexcept {
    swap(other);
    return *this;
  }
  ~SortedMap() { release(); }

  // Members in strictly increasing key order, such as a reader collects
  // them, moved in as they are.
  template <class Range>
  static SortedMap FromSorted(Range&& members) {
    SortedMap m;
    m.reserveBlock(std::size(members));
    for (auto& member : members) m.append(std::move(member));
    return m;
  }

  iterator begin() { return iterator(index_); }
  iterator end() { return iterator(index_ + size_); }
  const_iterator begin() const { return const_iterator(index_); }
  const_iterator end() const { return const_iterator(index_ + size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_type max_size() const { return std::numeric_limits<uint32_t>::max(); }
  void clear() { SortedMap().swap(*this); }

  template <class K>
  iterator lower_bound(const K& key) {
    return begin() + (lowerBound(key) - index_);
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return begin() + (lowerBound(key) - index_);
  }
  template <class K>
  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != end() && !Compare{}(key, it->first) ? it : end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != end() && !Compare{}(key, it->first) ? it : end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) != end() ? 1 : 0;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != end();
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }

  // Adds `key` with a value built from `args` unless it is there already.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    value_type** pos = lowerBound(key);
    size_t at = pos - index_;
    if (at != size_ && !Compare{}(key, (*pos)->first)) return {begin() + at, false};
    value_type* m = construct(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                              std::forward_as_tuple(std::forward<Args>(args)...));
    std::memmove(index_ + at + 1, index_ + at, (size_ - at) * sizeof *index_);
    index_[at] = m;
    ++size_;
    return {begin() + at, true};
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!inserted) it->second = std::forward<V>(value);
    return {it, inserted};
  }
  // As std::map::emplace: an existing key keeps its value.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type v(std::forward<Args>(args)...);
    return try_emplace(std::move(v.first), std::move(v.second));
  }
  std::pair<iterator, bool> insert(const value_type& v) { return try_emplace(v.first, v.second); }
  std::pair<iterator, bool> insert(value_type&& v) {
    return try_emplace(std::move(v.first), std::move(v.second));
  }
  // The first of repeated keys wins, as with std::map.
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(iterator pos) { return erase(const_iterator(pos), const_iterator(pos) + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    size_t from = first.at_ - index_, to = last.at_ - index_;
    for (size_t i = from; i < to; ++i) destroy(index_[i]);
    std::memmove(index_ + from, index_ + to, (size_ - to) * sizeof *index_);
    size_ -= to - from;
    return begin() + from;
  }
  template <class K>
  requires(!std::is_convertible_v<const K&, const_iterator>) size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(const_iterator(it));
    return 1;
  }

  void swap(SortedMap& other) noexcept {
    std::swap(index_, other.index_);
    std::swap(size_, other.size_);
    std::swap(blocks_, other.blocks_);
  }

  friend bool operator==(const SortedMap& a, const SortedMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator<(const SortedMap& a, const SortedMap& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::partial_ordering operator<=>(const SortedMap& a, const SortedMap& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
      if (auto c = ia->first <=> ib->first; c != 0) return c;
      if (auto c = ia->second <=> ib->second; c != 0) return c;
    }
    return a.size() <=> b.size();
  }

 private:
  // Blocks are chained newest first. The newest holds the index, with room
  // for a pointer to every slot of every block, and the list of free slots.
  struct Block {
    Block* older;
    value_type* free;  // slots of erased members, chained through their storage
    uint32_t capacity;
    uint32_t used;
    uint32_t index_capacity;
  };
  // The index and the slots follow the header; a member is aligned at
  // least as strictly as a pointer.
  static constexpr size_t header() {
    return (sizeof(Block) + alignof(value_type) - 1) / alignof(value_type) * alignof(value_type);
  }

  static value_type** indexOf(Block* b) {
    return reinterpret_cast<value_type**>(reinterpret_cast<std::byte*>(b) + header());
  }
  static value_type* slotOf(Block* b, size_t i) {
    auto* slots = reinterpret_cast<std::byte*>(indexOf(b) + b->index_capacity);
    return reinterpret_cast<value_type*>(slots) + i;
  }

  template <class K>
  value_type** lowerBound(const K& key) const {
    return std::lower_bound(index_, index_ + size_, key,
                            [](const value_type* m, const K& k) { return Compare{}(m->first, k); });
  }

  // Adds a block of `n` slots and moves the index into it.
  void addBlock(size_t n) {
    size_t index_capacity = (blocks_ != nullptr ? blocks_->index_capacity : 0) + n;
    size_t bytes = header() + index_capacity * sizeof(value_type*) + n * sizeof(value_type);
    auto* b = static_cast<Block*>(::operator new(bytes));
    *b = {blocks_, blocks_ != nullptr ? blocks_->free : nullptr, static_cast<uint32_t>(n), 0,
          static_cast<uint32_t>(index_capacity)};
    if (size_ != 0) std::memcpy(indexOf(b), index_, size_ * sizeof *index_);
    index_ = indexOf(b);
    blocks_ = b;
  }

  // Room for `n` more members without a further allocation.
  void reserveBlock(size_t n) {
    if (n != 0) addBlock(n);
  }

  // Storage for one member: a slot freed by an erase, else the next one of
  // the newest block, else a new block half as large as the object so far.
  value_type* slot() {
    if (blocks_ != nullptr && blocks_->free != nullptr) {
      value_type* s = blocks_->free;
      std::memcpy(&blocks_->free, static_cast<void*>(s), sizeof s);
      return s;
    }
    if (blocks_ == nullptr || blocks_->used == blocks_->capacity) {
      addBlock(std::max<size_t>(2, size_ / 2));
    }
    return slotOf(blocks_, blocks_->used++);
  }

  void unslot(value_type* s) {
    std::memcpy(static_cast<void*>(s), &blocks_->free, sizeof s);
    blocks_->free = s;
  }

  template <class... Args>
  value_type* construct(Args&&... args) {
    value_type* s = slot();
    try {
      return ::new (static_cast<void*>(s)) value_type(std::forward<Args>(args)...);
    } catch (...) {
      unslot(s);
      throw;
    }
  }

  void destroy(value_type* m) {
    std::destroy_at(m);
    unslot(m);
  }

  // Adds a member known to sort after every member present.
  template <class V>
  void append(V&& member) {
    value_type* m = construct(std::forward<V>(member));  // may move the index
    index_[size_++] = m;
  }

  void release() {
    for (size_t i = 0; i < size_; ++i) std::destroy_at(index_[i]);
    while (blocks_ != nullptr) {
      Block* older = blocks_->older;
      ::operator delete(blocks_);
      blocks_ = older;
    }
    index_ = nullptr;
    size_ = 0;
  }

  value_type** index_ = nullptr;  // members in key order, inside the newest block
  size_t size_ = 0;
  Block* blocks_ = nullptr;
};

}  // namespace platform::json
