#include "app/process_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "app/async_main.hpp"
#include "app/descriptor_limit.hpp"
#include "app/error_report.hpp"
#include "app/panic_hook.hpp"
#include "app/standard_streams.hpp"
#include "net/blocking_pool.hpp"
#include "net/event_loops.hpp"
#include "tls/library_contexts.hpp"
#include "net/usable_cpus.hpp"

namespace morvi::app {

namespace asio = boost::asio;

namespace {

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached tasks are dropped with the process, as a runtime shutdown would drop them.
  std::_Exit(status);
}

}  // namespace

int run_process(int argc, char** argv) {
  // Before anything opens a descriptor: none of them may become a standard one.
  const StandardStreams streams = open_missing_standard_descriptors();
  // A closed pipe on standard output must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // Before the event loops take their descriptors: they, the listeners and every connection
  // count against it.
  const std::optional<DescriptorLimit> descriptors = raise_descriptor_limit();

  std::unique_ptr<net::EventLoops> loops;
  try {
    // One loop per CPU the process can keep busy: those it may run on, within its CPU quota.
    loops = std::make_unique<net::EventLoops>(net::usable_cpus());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    exit_now(kExitFatal);
  }

  // Each loop's thread does its TLS work in an OpenSSL library context of its slot; the first
  // handler every loop runs binds its thread. The contexts stay until the threads have ended
  // (OpenSSL releases a thread's state of each context when the thread ends).
  std::shared_ptr<tls::LibraryContexts> tls_contexts = tls::LibraryContexts::create(loops->size());
  if (!tls_contexts) {
    std::fprintf(stderr, "Failed building the Runtime: cannot create the OpenSSL library contexts\n");
    exit_now(kExitFatal);
  }
  for (std::size_t i = 0; i < loops->size(); ++i) {
    asio::post(loops->at(i), [i] { tls::bind_thread_to_library_slot(i); });
  }

  // Lives to the end of the process: _Exit below never waits for its threads.
  auto* blocking = new net::BlockingPool(net::kMaxBlockingThreads);

  std::optional<Status> outcome;
  std::exception_ptr panicked;
  asio::co_spawn(loops->main(), async_main(std::move(args), *blocking, *loops, tls_contexts, streams, descriptors),
                 [&](std::exception_ptr failure, Status status) {
                   if (failure) {
                     panicked = failure;
                   } else {
                     outcome = std::move(status);
                   }
                   loops->stop();
                 });

  try {
    loops->run();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    exit_now(kExitFatal);
  }

  if (panicked) {
    log_uncaught(panicked);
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
