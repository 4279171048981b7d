#pragma once
// The process: builds the multi-threaded runtime (one event-loop thread per processor and a
// pool of at most 512 threads for blocking work), runs async_main on it to completion and turns its outcome into the exit status: 0 on
// success; 1 after printing the error report; 101 for a fatal stop (the runtime cannot be
// built, or a panic reaches the top).

namespace morvi::app {

int run_process(int argc, char** argv);

}  // namespace morvi::app
