#include "core/worker_pool.h"

#include <system_error>

namespace quorvane {

WorkerPool::WorkerPool(unsigned threads) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < threads; ++i) add_thread();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_) {
      // Without a new thread the task waits for a busy one, which is all that is left.
      try {
        add_thread();
      } catch (const std::system_error&) {
      }
    }
  }
  ready_.notify_one();
}

std::size_t WorkerPool::idle_threads() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::add_thread() {
  threads_.emplace_back([this] { work(); });
  ++idle_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

}  // namespace quorvane
