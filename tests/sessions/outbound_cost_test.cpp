// Message weights and the shedding choice, as tables of hand-computed cases.
#include "sessions/outbound_cost.hpp"

#include <gtest/gtest.h>

#include "../support/filled_keys.hpp"
#include "sessions/shed_choice.hpp"

namespace morvi::sessions {
namespace {

using morvi::testing::keyed_source;

// A raw frame's data is the whole frame: header (with mask) and payload.
protocol::WsMessage raw(std::size_t payload, bool masked) {
  // The header takes 2 bytes for payloads up to 125, 4 from 126 and 10 from 65536, and a mask adds
  // 4. So raw(200, true) holds 200 + 4 + 4 = 208 bytes.
  return protocol::WsMessage{protocol::WsMessageKind::RawFrame, Bytes(payload + websocket::ws_frame_header_size(payload, masked))};
}

TEST(OutboundCost, TableOfMessages) {
  struct Case {
    const char* name;
    protocol::WsMessage message;
    // Data size held between 1 and 16 MiB: an empty message still costs 1, and 20 MiB costs
    // 16,777,216.
    std::uint64_t budget;
    // Data size with neither floor nor cap. For a close only the reason counts, not its code:
    // "bye" gives 3 and an empty reason 0.
    std::uint64_t buffer;
    // The uncapped size plus 256 for each message, so even an empty one is charged; the masked raw
    // frame gives 208 + 256 = 464.
    std::uint64_t inbound;
  };
  const Case cases[] = {
      {"emptyBinary", protocol::WsMessage::binary({}), 1, 0, 256},
      {"closeWithoutFrame", websocket::ws_close(), 1, 0, 256},
      {"closeWithReason", websocket::ws_close(1000, "bye"), 3, 3, 259},
      {"closeEmptyReason", websocket::ws_close(1000, ""), 1, 0, 256},
      {"text", protocol::WsMessage::text("hello"), 5, 5, 261},
      {"ping", protocol::WsMessage{protocol::WsMessageKind::Ping, Bytes(4)}, 4, 4, 260},
      {"binary20MiB", protocol::WsMessage::binary(Bytes(20u << 20)), 16'777'216, 20u << 20, (20u << 20) + 256},
      {"maskedRaw200", raw(200, true), 208, 208, 464},
      {"raw125", raw(125, false), 127, 127, 383},
      {"raw126", raw(126, false), 130, 130, 386},
      {"raw65536", raw(65536, false), 65546, 65546, 65802},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbound_cost(c.message), c.budget) << c.name;
    EXPECT_EQ(write_buffer_cost(c.message), c.buffer) << c.name;
    EXPECT_EQ(inbound_rate_charge(c.message), c.inbound) << c.name;
  }
}

const SourceKey kNone{};

// Bytes of entries already cancelled count as relief, and nobody is chosen when they reach the
// need, which is taken as at least 1. Otherwise the live entries are totalled by source, and the
// largest queue of the heaviest source is the victim. In cancelledNotInGroup the relief of 9 MB is
// short of 10 MB; source 1 then weighs only its live 1 byte, so source 2 with 2 bytes loses index
// 2.
TEST(ShedChoice, TableOfRegistries) {
  constexpr std::uint64_t MB = 1'000'000;
  struct Case {
    const char* name;
    std::vector<ShedCandidate> entries;
    std::uint64_t needed;
    // Index into entries, or nullopt when no connection is to be cut. Order in entries matters,
    // because position settles ties.
    std::optional<std::size_t> victim;
  };
  // In equalTotalsEarlierLargestWins both sources total 3 MB. Their largest queues, 2 MB each,
  // stand at index 1 for source 1 and index 2 for source 2, so 1 wins, although source 2 has the
  // first entry in the list.
  const Case cases[] = {
      // A: 3 MB + 1 MB = 4 MB beats B's 3.5 MB; A's 3 MB connection goes.
      {"heaviestSourceLargestQueue",
       {{3 * MB, false, keyed_source(1)}, {3'500'000, false, keyed_source(2)}, {1 * MB, false, keyed_source(1)}}, 10, 0},
      {"equalTotalsEarlierLargestWins",
       {{1 * MB, false, keyed_source(2)}, {2 * MB, false, keyed_source(1)}, {2 * MB, false, keyed_source(2)}, {1 * MB, false, keyed_source(1)}},
       10, 1},
      {"firstOfEqualLargestInGroup", {{2 * MB, false, keyed_source(1)}, {2 * MB, false, keyed_source(1)}}, 1, 0},
      // Two unkeyed connections are never added together: B (3) beats each of them (2).
      {"unkeyedNeverGrouped",
       {{2 * MB, false, kNone}, {2 * MB, false, kNone}, {3 * MB, false, keyed_source(1)}}, 1, 2},
      {"nothingQueuedNobodyChosen", {{0, false, keyed_source(1)}, {0, false, kNone}}, 5, std::nullopt},
      {"emptyRegistry", {}, 5, std::nullopt},
      {"reliefCoversNeed", {{500, true, keyed_source(1)}, {9 * MB, false, keyed_source(2)}}, 500, std::nullopt},
      {"reliefShortOfNeed", {{499, true, keyed_source(1)}, {9 * MB, false, keyed_source(2)}}, 500, 1},
      {"neededZeroRequiresOneByteRelief", {{0, true, keyed_source(1)}, {7, false, keyed_source(2)}}, 0, 1},
      {"neededZeroReliefOne", {{1, true, keyed_source(1)}, {7, false, keyed_source(2)}}, 0, std::nullopt},
      {"cancelledNotInGroup", {{9 * MB, true, keyed_source(1)}, {1, false, keyed_source(1)}, {2, false, keyed_source(2)}}, 10 * MB, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_shed_victim(c.entries, c.needed), c.victim) << c.name;
  }
}

TEST(ShedChoice, SaturatingTotals) {
  // The sum of source 1's two queues does not fit in 64 bits. Held at max, it still exceeds source
  // 2's max - 1, and the first of the two equal queues gives index 0.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<ShedCandidate> entries = {{max, false, keyed_source(1)}, {max, false, keyed_source(1)}, {max - 1, false, keyed_source(2)}};
  EXPECT_EQ(choose_shed_victim(entries, 1), 0u);
}

}  // namespace
}  // namespace morvi::sessions
