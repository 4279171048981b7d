#include "sessions/frames_on_the_way.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

namespace morvi::sessions {

FramesOnTheWay::FramesOnTheWay(ConnectionWriter::OnTheWay frames, std::uint64_t wire_bytes, IdentityKey identity,
                               std::shared_ptr<const SessionContext> context, boost::asio::any_io_executor executor)
    : frames_(std::move(frames)),
      wire_bytes_(wire_bytes),
      identity_(identity),
      context_(std::move(context)),
      executor_(std::move(executor)) {}

bool FramesOnTheWay::ended(std::uint64_t unacknowledged) {
  const std::uint64_t arrived = wire_bytes_ - std::min(unacknowledged, wire_bytes_);
  std::vector<OutboundItem> lost;
  for (std::size_t i = 0; i < frames_.frames.size(); ++i) {
    if (frames_.wire_ends[i] > arrived) lost.push_back(std::move(frames_.frames[i]));
  }
  // The others arrived in whole: their places under the caps end here.
  frames_.frames.clear();
  if (!context_->handlers.file_sent) return false;
  // Filed (if any is lost), and the identity's stored items, which the salvage left for now,
  // handed to a newer connection.
  const bool resend = !lost.empty();
  auto filing = context_->handlers.file_sent(identity_, std::move(lost));
  boost::asio::co_spawn(executor_, std::move(filing), [context = context_](std::exception_ptr panic) {
    if (panic && context->report_panic) context->report_panic(panic);
  });
  return resend;
}

}  // namespace morvi::sessions
