// A coroutine parked on one of the async primitives is owned by that primitive, and its
// frame usually holds the primitive: destroying the io_context must still destroy the
// frame (and so free the primitive), or every wait left parked at shutdown is a leak.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async_semaphore.hpp"
#include "base/cancellation_token.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;

// Held by a parked frame: expires once every frame holding it is destroyed.
using FrameProbe = std::shared_ptr<int>;

// Each task parks for good and holds the only references to what it waits on.
asio::awaitable<void> park_on_token(FrameProbe probe, CancellationToken token) {
  co_await token.wait();
  (void)probe;
}

asio::awaitable<void> park_on_semaphore(FrameProbe probe, std::shared_ptr<AsyncSemaphore> semaphore) {
  (void)co_await semaphore->acquire(1);
  (void)probe;
}

struct ParkCase {
  std::string name;
  std::function<asio::awaitable<void>(FrameProbe)> park;
  friend void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.name; }
};

class ParkedWaitShutdown : public ::testing::TestWithParam<ParkCase> {};

TEST_P(ParkedWaitShutdown, DestroyingTheContextDestroysTheParkedFrame) {
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> watch = probe;
  {
    asio::io_context io;
    // Through a strand as in the server, and directly on the context.
    asio::co_spawn(asio::make_strand(io), GetParam().park(probe), asio::detached);
    asio::co_spawn(io, GetParam().park(probe), asio::detached);
    probe.reset();
    io.run_for(std::chrono::milliseconds(50));  // both park; the context would wait forever
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "a parked coroutine frame outlived its io_context";
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, ParkedWaitShutdown,
    ::testing::Values(
        ParkCase{"CancellationToken",
                 [](FrameProbe p) { return park_on_token(std::move(p), CancellationToken()); }},
        ParkCase{"Semaphore",
                 [](FrameProbe p) { return park_on_semaphore(std::move(p), std::make_shared<AsyncSemaphore>(0)); }}),
    [](const ::testing::TestParamInfo<ParkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvi
