// SPDX-License-Identifier: MIT
// timing_sample_log.h - the durations that one thread recorded under one name
// and that no reader has taken yet. Internal to the timing library.
//
// One writer, the recording thread, appends without a lock and without an
// atomic read-modify-write: it fills a chain of chunks and publishes each
// value with a release store of the chunk's size. Readers (one at a time: the
// registry's lock serialises them) take what was published, in order, and
// free the chunks they have emptied once the writer has moved past them, so
// the writer only ever touches its last chunk and a reader never touches a
// value the writer has not published.
//
// What a reader does with the values is its own: it hands them to a sink, so
// that a log keeping some other summary of the durations can replace this one
// with the same two sides (append for the writer, take for the reader).
#ifndef GRADIENT_TIMING_SAMPLE_LOG_H
#define GRADIENT_TIMING_SAMPLE_LOG_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace gradient::timing_detail {

// The padding is the point: the writer's fields get a cache line of their own.
class SampleLog {  // NOLINT(clang-analyzer-optin.performance.Padding)
 public:
  // Allocates the first chunk; throws std::bad_alloc if it cannot.
  SampleLog() : head_(std::make_unique<Chunk>(kFirstCapacity).release()) { writeTo(head_); }
  SampleLog(const SampleLog&) = delete;
  SampleLog& operator=(const SampleLog&) = delete;
  SampleLog(SampleLog&&) = delete;
  SampleLog& operator=(SampleLog&&) = delete;
  // Only once neither side can use the log any more.
  ~SampleLog() {
    for (Chunk* chunk = head_; chunk != nullptr;) {
      const std::unique_ptr<Chunk> owned(chunk);
      chunk = owned->next.load(std::memory_order_relaxed);
    }
  }

  // Writer side. Stores one duration, or throws std::bad_alloc and stores
  // nothing when the last chunk is full and a new one cannot be made.
  void append(double seconds) {
    if (written_ == capacity_) [[unlikely]] {
      grow();
    }
    values_[written_] = seconds;
    ++written_;
    tail_->size.store(written_, std::memory_order_release);
  }

  // Whether the log holds values that no reader took: for the writer, while
  // readers are kept out.
  [[nodiscard]] bool holdsUntaken() const { return head_ != tail_ || read_ != written_; }

  // Reader side, one reader at a time. Hands `sink` every value published
  // before the call and not taken before, oldest first, as one span per
  // chunk; what the writer publishes meanwhile waits for the next reader, so
  // that a writer faster than the reader cannot keep it here. When the sink
  // throws, the values of that span stay in the log for the next reader;
  // those of the spans before are taken.
  template <class Sink>
  void take(Sink&& sink) {
    Chunk* last = head_;
    for (Chunk* next = last->next.load(std::memory_order_acquire); next != nullptr;
         next = next->next.load(std::memory_order_acquire)) {
      last = next;
    }
    const std::size_t lastPublished = last->size.load(std::memory_order_acquire);
    for (;;) {
      const bool atLast = head_ == last;
      // A chunk before the last is full: the writer moved on from it.
      const std::size_t published =
          atLast ? lastPublished : head_->size.load(std::memory_order_acquire);
      if (published > read_) {
        sink(std::span<const double>(head_->values.get() + read_, published - read_));
        read_ = published;
      }
      if (atLast || read_ < head_->capacity) {
        return;  // the writer may still add to this chunk
      }
      Chunk* const next = head_->next.load(std::memory_order_acquire);
      const std::unique_ptr<Chunk> emptied(head_);
      head_ = next;
      read_ = 0;
    }
  }

 private:
  // Small at first, so that a name recorded a few times costs little; larger
  // later, so that a busy name allocates rarely.
  static constexpr std::size_t kFirstCapacity = 8;
  static constexpr std::size_t kMaxCapacity = 512;

  struct Chunk {
    explicit Chunk(std::size_t n) : capacity(n), values(std::make_unique<double[]>(n)) {}
    const std::size_t capacity;
    std::unique_ptr<double[]> values;  // written by the writer up to size
    std::atomic<std::size_t> size{0};  // values published
    std::atomic<Chunk*> next{nullptr};
  };

  // The writer's last chunk is full: link a new one; after the link the
  // writer never touches the old chunk again, so a reader may free it.
  [[gnu::noinline]] void grow() {
    Chunk* const chunk = std::make_unique<Chunk>(std::min(capacity_ * 2, kMaxCapacity)).release();
    tail_->next.store(chunk, std::memory_order_release);
    writeTo(chunk);
  }

  void writeTo(Chunk* chunk) {
    tail_ = chunk;
    values_ = chunk->values.get();
    capacity_ = chunk->capacity;
    written_ = 0;
  }

  // The reader's side: the oldest chunk still held and how far it was read.
  Chunk* head_;
  std::size_t read_ = 0;
  // The writer's side: its last chunk, that chunk's values and capacity, and
  // how much of it is written. Apart from the reader's fields, so that the
  // two do not share a cache line.
  alignas(64) Chunk* tail_ = nullptr;
  double* values_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t written_ = 0;
};

}  // namespace gradient::timing_detail

#endif  // GRADIENT_TIMING_SAMPLE_LOG_H
