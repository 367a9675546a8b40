// The async run time: worker threads taking tasks from one queue. A task never waits for another
// to end: when every thread is busy, posting adds a thread. Threads are kept once made, so a burst
// costs its threads once and later tasks find them idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);  // made at once
  ~WorkerPool();  // finishes the queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  std::size_t idle_threads();  // threads waiting for a task at this moment

 private:
  void add_thread();  // with mutex_ held
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;  // threads not running a task
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvane
