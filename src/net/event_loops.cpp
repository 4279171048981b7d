#include "net/event_loops.hpp"

namespace morvi::net {

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = 1;
  loops_.reserve(count);
  keep_running_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread per context: Asio can leave out the locking that several threads need.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    keep_running_.emplace_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

EventLoops::~EventLoops() {
  stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

boost::asio::io_context& EventLoops::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([this, i] { loops_[i]->run(); });
  }
  loops_.front()->run();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace morvi::net
