#pragma once
// The frames a cut connection had written to its client's socket that the client had not
// acknowledged yet, held in their places under the identity's offline caps while the socket
// lingers. When the linger ends, those the client got in whole (the socket's count of bytes
// not acknowledged says which) are let go; the others are filed for the client's identity
// (SessionHandlers::file_sent) and the socket is reset, so that none of them can still
// arrive on it. Either way file_sent then hands the identity's stored items to a newer
// connection, which the salvage left to it so that these frames go first.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "net/lingering_close.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/connection_writer.hpp"
#include "sessions/session_context.hpp"

namespace morvi::sessions {

class FramesOnTheWay final : public net::LingerEnd {
 public:
  // `wire_bytes`: the transport's wire_bytes() after its last write, against which the
  // frames' ends are measured; the filing runs on `executor`.
  FramesOnTheWay(ConnectionWriter::OnTheWay frames, std::uint64_t wire_bytes, IdentityKey identity,
                 std::shared_ptr<const SessionContext> context, boost::asio::any_io_executor executor);

  bool ended(std::uint64_t unacknowledged) override;

 private:
  ConnectionWriter::OnTheWay frames_;
  std::uint64_t wire_bytes_;
  IdentityKey identity_;
  std::shared_ptr<const SessionContext> context_;
  boost::asio::any_io_executor executor_;
};

}  // namespace morvi::sessions
