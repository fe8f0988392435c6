// SPDX-License-Identifier: MIT
// timing_signal_buffer.h - durations recorded from signal handlers, waiting
// for a reader. Internal to the timing library.
//
// A fixed ring of records, made at compile time and never freed: a writer
// (any thread, a signal handler included, several at once) claims a record
// with one atomic read-modify-write, fills it and publishes it; it takes no
// lock, allocates nothing and never waits, so it is async-signal-safe where
// the atomics are lock-free. A record it cannot claim (the ring is full of
// unread ones) or a name too long for a record is refused, for the caller to
// count. Readers (one at a time: the registry's lock serialises them) hand
// every published record to a sink and free it.
#ifndef GRADIENT_TIMING_SIGNAL_BUFFER_H
#define GRADIENT_TIMING_SIGNAL_BUFFER_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gradient::timing_detail {

class SignalBuffer {
 public:
  static constexpr std::size_t kRecords = 1024;
  static constexpr std::size_t kMaxName = 62;

  constexpr SignalBuffer() = default;

  // Writer side: stores one duration, or returns false and stores nothing.
  bool write(std::string_view name, double seconds) noexcept {
    if (name.size() > kMaxName) {
      return false;
    }
    const uint32_t claimed = next_.fetch_add(1, std::memory_order_relaxed);
    Record& record = records_.at(claimed % kRecords);
    uint8_t expected = kFree;
    if (!record.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
      return false;  // still unread since the ring last came round
    }
    record.length = static_cast<uint8_t>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
      record.name.at(i) = name[i];
    }
    record.seconds = seconds;
    record.state.store(kPublished, std::memory_order_release);
    published_.fetch_add(1, std::memory_order_release);
    return true;
  }

  // Whether a reader has something to take; cheap enough for every recording.
  [[nodiscard]] bool pending() const noexcept {
    return published_.load(std::memory_order_relaxed) != 0;
  }

  // Reader side, one reader at a time. Hands `sink(name, seconds)` every
  // published record, oldest claim first where the ring has not come round,
  // and frees it; a record whose sink throws stays for the next reader.
  template <class Sink>
  void take(Sink&& sink) {
    if (published_.load(std::memory_order_acquire) == 0) {
      return;
    }
    const uint32_t end = next_.load(std::memory_order_relaxed);
    for (std::size_t n = 0; n < kRecords; ++n) {
      Record& record = records_.at((end + n) % kRecords);
      if (record.state.load(std::memory_order_acquire) != kPublished) {
        continue;
      }
      sink(std::string_view(record.name.data(), record.length), record.seconds);
      record.state.store(kFree, std::memory_order_release);
      published_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr uint8_t kFree = 0;
  static constexpr uint8_t kWriting = 1;
  static constexpr uint8_t kPublished = 2;

  struct Record {
    std::atomic<uint8_t> state{kFree};
    uint8_t length = 0;
    std::array<char, kMaxName> name{};
    double seconds = 0.0;
  };

  std::atomic<uint32_t> next_{0};       // claims so far
  std::atomic<uint32_t> published_{0};  // records published and not yet taken
  std::array<Record, kRecords> records_{};
};

static_assert(std::atomic<uint8_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the writer side must stay async-signal-safe");

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_SIGNAL_BUFFER_H
