// SPDX-License-Identifier: MIT
// Recording threads that stay alive: each runs its recording, one thread
// after the other (so that a reader meets their logs in a known order), and
// then waits until the object goes. A read meanwhile finds what they
// recorded in their logs, where a thread's exit would have merged it.
#ifndef GRADIENT_TESTS_LIVE_RECORDERS_H
#define GRADIENT_TESTS_LIVE_RECORDERS_H

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

class LiveRecorders {
 public:
  explicit LiveRecorders(const std::vector<std::function<void()>>& recordings) {
    for (const std::function<void()>& record : recordings) {
      std::atomic<bool> recorded{false};
      threads_.emplace_back([&record, &recorded, this] {
        record();
        recorded = true;
        while (!release_) {
          std::this_thread::yield();
        }
      });
      while (!recorded) {
        std::this_thread::yield();
      }
    }
  }
  LiveRecorders(const LiveRecorders&) = delete;
  LiveRecorders& operator=(const LiveRecorders&) = delete;
  ~LiveRecorders() {
    release_ = true;
    for (std::thread& t : threads_) {
      t.join();
    }
  }

 private:
  std::atomic<bool> release_{false};
  std::vector<std::thread> threads_;
};

#endif  // GRADIENT_TESTS_LIVE_RECORDERS_H
