#include "app/process_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/async_main.hpp"
#include "app/blocking_pool.hpp"
#include "app/error_report.hpp"
#include "app/panic_hook.hpp"

namespace morvi::app {

namespace asio = boost::asio;

namespace {

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached tasks are dropped with the process, as a runtime shutdown would drop them.
  std::_Exit(status);
}

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

int run_process(int argc, char** argv) {
  // A closed pipe on standard output must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  const unsigned workers = worker_count();
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    exit_now(kExitFatal);
  }

  // Lives to the end of the process: _Exit below never waits for its threads.
  auto* blocking = new BlockingPool(kMaxBlockingThreads);

  std::optional<Status> outcome;
  std::exception_ptr panicked;
  asio::co_spawn(*io, async_main(std::move(args), *blocking), [&](std::exception_ptr failure, Status status) {
    if (failure) {
      panicked = failure;
    } else {
      outcome = std::move(status);
    }
    io->stop();
  });

  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io->run(); });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    exit_now(kExitFatal);
  }
  io->run();
  for (std::thread& thread : threads) thread.join();

  if (panicked) {
    log_panic_location(panic_location(panicked));
    exit_now(kExitFatal);
  }
  if (outcome && !outcome->ok()) {
    const std::string report = format_error_report(outcome->error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    exit_now(1);
  }
  exit_now(0);
}

}  // namespace morvi::app
