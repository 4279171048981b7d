#pragma once
// What the connections of one event loop share. Every worker thread runs its own io_context
// and every established connection lives on one of them for its whole life; this service of
// the io_context holds
//   - the receive buffer every read of the loop's connections goes into (one per loop, not
//     one per connection: an idle connection keeps no read buffer);
//   - the readiness of the loop's connection sockets: one epoll set of the loop's own,
//     level-triggered, whose interest a connection sets once and changes only when it stops
//     or resumes reading or finds its socket full. Asio's reactor waits on that set as on one
//     descriptor, so a pass of the loop costs one re-arm however many sockets were ready,
//     instead of one re-arm and one failed read per socket per wait;
//   - the list of tasks waiting to run on the loop, which any thread adds to: a connection
//     whose outbox received frames or whose token was cancelled. The loop is woken once for
//     a whole batch of such requests, never once per frame, and runs each task once per pass,
//     so the frames queued for a connection during one turn of another loop go out together.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace morvi::net {

class EventLoop;

// A task the loop runs on request (a connection's flush). `loop` is the loop running it: a
// connection that has moved to another loop since it asked ignores the old one.
class LoopTask {
 public:
  virtual ~LoopTask() = default;
  virtual void run_on_loop(EventLoop& loop) = 0;
};

// Told when its socket is ready, on the loop's thread.
class ReadinessHandler {
 public:
  virtual ~ReadinessHandler() = default;
  // `readable` covers input, the peer's end of the stream and errors (a read then tells
  // which); `writable` room to write.
  virtual void socket_ready(bool readable, bool writable) = 0;
  // The loop is shutting down with the socket still watched: let go of what keeps the
  // handler alive.
  virtual void loop_ended() {}
};

class EventLoop final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // Room for several TLS records or many small frames per read.
  static constexpr std::size_t kReceiveBufferSize = 65536;

  // Throws std::system_error when the loop's epoll set cannot be made, and what Asio throws
  // when the io_context's reactor cannot be (both need descriptors).
  explicit EventLoop(boost::asio::execution_context& context);
  ~EventLoop() override;

  // The loop service of the io_context that `executor` belongs to (created on first use).
  static EventLoop& of(const boost::asio::any_io_executor& executor);

  boost::asio::io_context& context();

  // The loop's receive buffer: valid on the loop's thread, between two waits only.
  std::span<std::uint8_t> receive_buffer() { return {receive_.get(), kReceiveBufferSize}; }

  // From any thread: runs task->run_on_loop(*this) on this loop soon. A task asks again only
  // after it has run (its own flag), so one request per batch reaches this list.
  void schedule(std::shared_ptr<LoopTask> task);

  // On the loop's thread: watches `fd` for input while `reading`, for room while
  // `writing` (neither: not watched at all, so that an error is not reported on every pass
  // meanwhile); the kernel is told only when the interest changes. Fails when the kernel
  // refuses (the caller then ends the connection).
  bool watch(int fd, std::weak_ptr<ReadinessHandler> handler, bool reading, bool writing);
  // Stops watching `fd` (before it is closed).
  void unwatch(int fd);

 private:
  struct Watch {
    std::weak_ptr<ReadinessHandler> handler;
    std::uint32_t events = 0;
    bool added = false;
  };

  void shutdown() override;
  void run_ready();
  void arm_readiness();
  void on_readiness();

  boost::asio::io_context& io_;
  std::unique_ptr<std::uint8_t[]> receive_;
  std::mutex mutex_;  // guards ready_, wake_posted_ and shut_down_
  std::vector<std::shared_ptr<LoopTask>> ready_;
  bool wake_posted_ = false;
  bool shut_down_ = false;
  std::vector<std::shared_ptr<LoopTask>> running_;  // the loop's thread only

  int epoll_fd_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> epoll_watch_;
  bool armed_ = false;
  std::vector<Watch> watches_;  // by descriptor number
};

}  // namespace morvi::net
