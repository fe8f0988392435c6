// SPDX-License-Identifier: MIT
// timing_direct_cache.h - where the last few names recorded straight into
// stats_ were found, so that recording one of them again needs no hash of
// the name. Internal to the timing library.
//
// stats_ is public: between two calls a caller may erase, insert, clear or
// replace its entries, and the allocator may give an erased entry's memory
// to another. So a remembered entry is used only once it is found again
// among the elements stats_ lists in the bucket it was in (so it is alive),
// and its key is the name (so it is the name's); after a rehash, which
// moves it to another bucket, its bucket is found again with one hash. A
// bucket found from a name that only looked like the remembered one makes
// the entry miss, never hit wrongly, since the key is compared. The summaries
// are the library's own: whatever may free one calls forgetSummaries(), and
// a summary remembered before that is looked up again.
//
// What the cache holds is guarded as stats_ is: by the registry's lock, or
// by the direct writer's hand-off (timing_registry.cpp).
#ifndef GRADIENT_TIMING_DIRECT_CACHE_H
#define GRADIENT_TIMING_DIRECT_CACHE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "timing_registry.h"

namespace gradient::timing_detail {

class DirectCache {
 public:
  // A few names, for a program that times a few steps in turn; a longer
  // round of names misses every time, at the cost of a few comparisons.
  static constexpr std::size_t kEntries = 4;

  // One remembered name: its element of stats_ and, in Bounded storage,
  // its summary.
  struct Entry {
    Registry::value_type* element = nullptr;
    NameSummary* summary = nullptr;  // valid while `generation` is the cache's
    uint64_t generation = 0;
    std::size_t bucket = kUnknown;  // the element's bucket in stats_ of `buckets` buckets
    std::size_t buckets = 0;
    std::size_t size = 0;  // of the name, and its last bytes: a cheap first comparison
    uint64_t tail = 0;
  };

  // The entry of `name`, if it is remembered and its element is still the
  // name's in `stats`; nullptr otherwise. `key()` gives the name as a
  // std::string, for the one hash an entry needs on its first use; what it
  // throws (std::bad_alloc) propagates, with nothing changed that matters.
  template <class Key>
  [[nodiscard]] Entry* find(const Registry& stats, std::string_view name, const Key& key) {
    const uint64_t nameTail = tailOf(name);
    for (Entry& entry : entries_) {
      if (entry.element != nullptr && entry.size == name.size() && entry.tail == nameTail &&
          listed(stats, entry, key) && entry.element->first == name) {
        return &entry;
      }
    }
    return nullptr;
  }

  // Remembers `element` of `stats` as the entry of its name, first in line,
  // and returns it; `summary` may be nullptr (Exact storage). The element's
  // bucket is found on its next use, so that a name seen once costs no
  // second hash.
  Entry& remember(Registry::value_type& element, NameSummary* summary) noexcept {
    std::copy_backward(entries_.begin(), entries_.end() - 1, entries_.end());
    Entry& entry = entries_.front();
    entry = {
        &element, summary, generation_, kUnknown, 0, element.first.size(), tailOf(element.first)};
    return entry;
  }

  // The summary of `entry`, or nullptr where it may have been freed since.
  [[nodiscard]] NameSummary* summaryOf(const Entry& entry) const noexcept {
    return entry.generation == generation_ ? entry.summary : nullptr;
  }
  void setSummary(Entry& entry, NameSummary* summary) const noexcept {
    entry.summary = summary;
    entry.generation = generation_;
  }

  // Some summary may be freed: none remembered so far is used again.
  void forgetSummaries() noexcept { ++generation_; }

 private:
  static constexpr std::size_t kUnknown = ~std::size_t{0};

  // Up to the last 8 bytes of `name`: names of one program often differ
  // only there (parse_1, parse_2).
  static uint64_t tailOf(std::string_view name) noexcept {
    uint64_t tail = 0;
    if (name.size() >= sizeof tail) [[likely]] {
      std::memcpy(&tail, name.data() + (name.size() - sizeof tail), sizeof tail);  // one load
    } else if (!name.empty()) {
      std::memcpy(&tail, name.data(), name.size());
    }
    return tail;
  }

  // Whether the entry's element is one that `stats` lists, in the bucket it
  // was found in; finds that bucket first if need be (`key()` is the name).
  // The element is not read: it may be gone.
  template <class Key>
  static bool listed(const Registry& stats, Entry& entry, const Key& key) {
    if (entry.buckets != stats.bucket_count()) [[unlikely]] {
      // First use, or after a rehash: a hash of the name, once.
      const std::size_t bucket = stats.bucket(key());
      entry.buckets = stats.bucket_count();
      entry.bucket = bucket;
    }
    for (auto it = stats.begin(entry.bucket); it != stats.end(entry.bucket); ++it) {
      if (&*it == entry.element) {
        return true;
      }
    }
    return false;
  }

  std::array<Entry, kEntries> entries_{};
  uint64_t generation_ = 1;
};

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_DIRECT_CACHE_H
