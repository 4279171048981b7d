// running_on guards spawning from destructors: true only inside a handler of the executor
// (strands included, which is how every connection runs), false outside the runtime and
// while the io_context destroys its pending frames.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/running_on.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;

// Runs running_on against three executors built on an io_context, then against a one-thread pool
// and its strand. The parameterised tests take a factory from a table and call it on an io_context
// of their own, so no context is shared between cases. What running_on returned goes into an
// optional that starts empty, which tells a handler or destructor that never ran from one that saw
// false.
struct ExecutorCase {
  std::string name;
  std::function<asio::any_io_executor(asio::io_context&)> make;
};

class RunningOnTest : public ::testing::TestWithParam<ExecutorCase> {};

TEST_P(RunningOnTest, TrueOnlyInsideItsHandlers) {
  asio::io_context io;
  const asio::any_io_executor executor = GetParam().make(io);
  EXPECT_FALSE(running_on(executor)) << "outside run()";
  std::optional<bool> inside;
  // post never runs the handler inline, so the answer is taken inside io.run() below and the
  // captured references are still valid then.
  asio::post(executor, [&] { inside = running_on(executor); });
  io.run();
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(*inside);
}

// A frame destroyed by the io_context's destructor must not see itself as running.
TEST_P(RunningOnTest, FalseWhileTheContextDestroysParkedFrames) {
  // Declared outside the inner scope because the probe writes to it while io is being destroyed at
  // the end of that scope.
  std::optional<bool> at_unwind;
  {
    asio::io_context io;
    const asio::any_io_executor executor = GetParam().make(io);
    struct Probe {
      // The probe needs its own copy: the local executor is declared after io, so it is already
      // gone when io's destructor unwinds the frame.
      asio::any_io_executor executor;
      std::optional<bool>* seen;
      ~Probe() { *seen = running_on(executor); }
    };
    asio::co_spawn(
        executor,
        [executor, &at_unwind]() -> asio::awaitable<void> {
          Probe probe{executor, &at_unwind};
          // A deadline at the maximum time point is never reached, so the coroutine stays
          // suspended and only the context's destructor can end it.
          asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
          co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    // The pending wait counts as outstanding work, so a plain run() would never return; the time
    // limit lets the coroutine start, park and hand control back.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(at_unwind.has_value()) << "the frame is parked, not finished";
  }
  ASSERT_TRUE(at_unwind.has_value());
  EXPECT_FALSE(*at_unwind);
}

INSTANTIATE_TEST_SUITE_P(
    Executors, RunningOnTest,
    ::testing::Values(
        ExecutorCase{"IoContext", [](asio::io_context& io) { return asio::any_io_executor(io.get_executor()); }},
        ExecutorCase{"StrandOfAnyExecutor",
                     [](asio::io_context& io) {
                       // This strand wraps the type-erased executor, while the next case wraps the
                       // io_context's own executor type, so running_on meets two different strand
                       // types.
                       return asio::any_io_executor(asio::make_strand(asio::any_io_executor(io.get_executor())));
                     }},
        ExecutorCase{"StrandOfIoContext",
                     [](asio::io_context& io) { return asio::any_io_executor(asio::make_strand(io)); }}),
    [](const ::testing::TestParamInfo<ExecutorCase>& info) { return info.param.name; });

TEST(RunningOn, ThreadPoolAndItsStrand) {
  asio::thread_pool pool(1);
  const asio::any_io_executor plain = pool.get_executor();
  const asio::any_io_executor strand = asio::make_strand(pool.get_executor());
  std::promise<std::pair<bool, bool>> seen;
  asio::post(strand, [&] { seen.set_value({running_on(strand), running_on(plain)}); });
  const auto [on_strand, on_pool] = seen.get_future().get();
  EXPECT_TRUE(on_strand);
  EXPECT_TRUE(on_pool);
  // The test thread does not belong to the pool, so the answer is false here although the pool has
  // not been joined yet.
  EXPECT_FALSE(running_on(strand));
  pool.join();
}

}  // namespace
}  // namespace morvi
