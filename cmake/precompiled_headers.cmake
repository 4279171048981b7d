# Precompiled headers for the clang builds (sanitizers, fuzzing). Most objects include Asio's
# coroutine machinery, fmt and the same standard headers; parsing them once per target instead
# of once per object cuts a third off those builds. Each target gets its own (the targets'
# compile definitions differ, and clang refuses a header precompiled under other definitions).
# Not for g++: its precompiled headers differ from build to build, so the compiler cache could
# never reuse an object built on one; clang's are reproducible once their timestamps are off.
option(MORVI_PCH "Precompile the headers most objects share" ON)

set(MORVI_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <memory> <mutex>
  <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>)

# morvi_precompile(TARGET [extra headers...])
function(morvi_precompile target)
  if(NOT MORVI_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  # CXX only: the BLAKE3 C sources share no header with the rest.
  foreach(_header IN LISTS MORVI_PCH_HEADERS ARGN)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${_header}>")
  endforeach()
endfunction()
