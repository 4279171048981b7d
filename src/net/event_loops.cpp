#include "net/event_loops.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "base/os_error.hpp"
#include "net/event_loop.hpp"

namespace morvi::net {

namespace {

std::string failure_text(const std::exception& failure) {
  if (const auto* asio_error = dynamic_cast<const boost::system::system_error*>(&failure)) {
    return os_error_text(std::error_code(asio_error->code()));
  }
  if (const auto* std_error = dynamic_cast<const std::system_error*>(&failure)) return os_error_text(std_error->code());
  return failure.what();
}

}  // namespace

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = 1;
  loops_.reserve(count);
  keep_running_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // One thread per context: Asio can leave out the locking that several threads need.
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      // The loop's descriptors (Asio's reactor: its epoll set, wake-up eventfd and timerfd;
      // the loop's own readiness set) are made now, before anything is accepted. Made on
      // the loop's first connection instead, they would be asked for just when a flood has
      // taken every descriptor, and Asio throws from the accept that needs them.
      boost::asio::use_service<EventLoop>(*loops_.back());
    } catch (const std::exception& failure) {
      throw std::runtime_error(fmt::format("cannot set up event loop {} of {}: {}", i + 1, count,
                                           failure_text(failure)));
    }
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
