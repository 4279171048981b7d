// Whether the calling thread is inside a handler of an executor right now. A destructor that
// wants to spawn follow-up work asks this first: while the io_context is being destroyed (its
// pending frames unwinding) or on a thread outside the runtime, nothing may be spawned.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace morvi {

// True inside a handler run by `executor`: a plain io_context or thread_pool executor, or a
// strand over one (the executor of every connection). False for any other executor type.
bool running_on(const boost::asio::any_io_executor& executor);

}  // namespace morvi
