#include "net/event_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace morvi::net {

namespace asio = boost::asio;

namespace {

// Sockets reported per pass; more wait for the next pass (level-triggered: none is lost).
constexpr int kEventsPerPass = 256;

std::uint32_t events_for(bool reading, bool writing) {
  return (reading ? EPOLLIN | EPOLLRDHUP : 0u) | (writing ? EPOLLOUT : 0u);
}

}  // namespace

EventLoop::EventLoop(asio::execution_context& context)
    : asio::execution_context::service(context),
      io_(static_cast<asio::io_context&>(context)),
      receive_(std::make_unique<std::uint8_t[]>(kReceiveBufferSize)) {
  // A loop without its readiness set could never serve a connection again: its construction
  // fails instead, and the event loops make it at start-up (event_loops.hpp).
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  try {
    epoll_watch_ = std::make_unique<asio::posix::stream_descriptor>(io_, epoll_fd_);
  } catch (...) {
    ::close(epoll_fd_);
    throw;
  }
}

EventLoop::~EventLoop() = default;

EventLoop& EventLoop::of(const asio::any_io_executor& executor) {
  return asio::use_service<EventLoop>(asio::query(executor, asio::execution::context));
}

boost::asio::io_context& EventLoop::context() { return io_; }

void EventLoop::schedule(std::shared_ptr<LoopTask> task) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    ready_.push_back(std::move(task));
    if (wake_posted_) return;
    wake_posted_ = true;
  }
  asio::post(io_, [this] { run_ready(); });
}

void EventLoop::run_ready() {
  {
    std::lock_guard lock(mutex_);
    wake_posted_ = false;
    running_.swap(ready_);
  }
  for (const auto& task : running_) task->run_on_loop(*this);
  running_.clear();
}

bool EventLoop::watch(int fd, std::weak_ptr<ReadinessHandler> handler, bool reading, bool writing) {
  if (!epoll_watch_ || fd < 0) return false;
  if (static_cast<std::size_t>(fd) >= watches_.size()) watches_.resize(static_cast<std::size_t>(fd) + 1);
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  const std::uint32_t events = events_for(reading, writing);
  w.handler = std::move(handler);
  if (w.added && w.events == events) return true;
  if (events == 0) {
    // Out of the set altogether: an error or hang-up would otherwise be reported on every
    // pass while the connection is not reading.
    if (w.added) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    w.added = false;
    w.events = 0;
    return true;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, w.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A descriptor closed without unwatch left its entry behind: this is a new socket.
    if (!(w.added && errno == ENOENT && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0)) return false;
  }
  w.events = events;
  w.added = true;
  arm_readiness();
  return true;
}

void EventLoop::unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  if (w.added) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  w = Watch{};
}

void EventLoop::arm_readiness() {
  if (armed_ || !epoll_watch_) return;
  armed_ = true;
  epoll_watch_->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    armed_ = false;
    if (ec) return;
    on_readiness();
  });
}

void EventLoop::on_readiness() {
  std::array<epoll_event, kEventsPerPass> events;
  int n;
  do {
    n = ::epoll_wait(epoll_fd_, events.data(), kEventsPerPass, 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    const int fd = events[static_cast<std::size_t>(i)].data.fd;
    if (static_cast<std::size_t>(fd) >= watches_.size()) continue;
    // A handler gone meanwhile (its socket closed in this pass) is simply skipped.
    std::shared_ptr<ReadinessHandler> handler = watches_[static_cast<std::size_t>(fd)].handler.lock();
    if (!handler) continue;
    const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
    handler->socket_ready((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, (e & (EPOLLOUT | EPOLLERR)) != 0);
  }
  arm_readiness();
}

void EventLoop::shutdown() {
  std::vector<std::shared_ptr<LoopTask>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(ready_);
  }
  running_.clear();
  std::vector<std::shared_ptr<ReadinessHandler>> watched;
  for (Watch& w : watches_) {
    if (auto handler = w.handler.lock()) watched.push_back(std::move(handler));
  }
  watches_.clear();
  for (const auto& handler : watched) handler->loop_ended();
  watched.clear();
  if (epoll_watch_) {
    boost::system::error_code ignored;
    epoll_watch_->close(ignored);  // closes epoll_fd_
    epoll_watch_.reset();
  }
}

}  // namespace morvi::net
