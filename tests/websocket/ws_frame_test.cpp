// Frame headers against the byte layouts of RFC 6455 section 5.2 and its worked examples
// (section 5.7), written out by hand.
#include "websocket/ws_frame.hpp"

#include <gtest/gtest.h>

#include "websocket/ws_handshake.hpp"
#include "websocket/ws_inbound.hpp"

#include "../support/ws_client_frames.hpp"

namespace morvi::websocket {
namespace {

using morvi::testing::client_frame;
using morvi::testing::concat;

// RFC 6455 5.7: a single-frame masked text message "Hello".
const Bytes kMaskedHello = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};

struct HeaderErrorCase {
  const char* name;
  Bytes bytes;
  WsFrameError error;
};

TEST(WsFrameHeader, RefusesWhatAClientMustNotSend) {
  const HeaderErrorCase cases[] = {
      {"rsv1", {0xC1, 0x80, 0, 0, 0, 0}, WsFrameError::ReservedBits},
      {"opcode3", {0x83, 0x80, 0, 0, 0, 0}, WsFrameError::UnknownOpcode},
      {"opcodeB", {0x8B, 0x80, 0, 0, 0, 0}, WsFrameError::UnknownOpcode},
      {"unmasked", {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}, WsFrameError::Unmasked},
      {"ping126", {0x89, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}, WsFrameError::ControlTooLong},
      {"fragmentedPing", {0x09, 0x80, 0, 0, 0, 0}, WsFrameError::ControlFragmented},
      {"len16Short", {0x82, 0xFE, 0x00, 0x7D, 0, 0, 0, 0}, WsFrameError::NonMinimalLength},
      {"len64Short", {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, WsFrameError::NonMinimalLength},
      {"len64Top", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, WsFrameError::LengthTooLarge},
  };
  for (const auto& c : cases) {
    auto r = parse_client_frame_header(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(WsFrameHeader, ReadsLengthsAndMaskAndWaitsForMissingBytes) {
  auto r = parse_client_frame_header(kMaskedHello);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE((*r)->fin);
  EXPECT_EQ((*r)->opcode, 0x1);
  EXPECT_EQ((*r)->payload_len, 5u);
  EXPECT_EQ((*r)->header_len, 6u);
  EXPECT_EQ((*r)->mask, (ByteArray<4>{0x37, 0xfa, 0x21, 0x3d}));

  // 256 bytes: 16-bit length 0x0100; 65536 bytes: 64-bit length.
  const Bytes h16 = {0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4};
  auto r16 = parse_client_frame_header(h16);
  ASSERT_TRUE(r16.ok() && r16->has_value());
  EXPECT_EQ((*r16)->payload_len, 256u);
  EXPECT_EQ((*r16)->header_len, 8u);
  const Bytes h64 = {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4};
  auto r64 = parse_client_frame_header(h64);
  ASSERT_TRUE(r64.ok() && r64->has_value());
  EXPECT_EQ((*r64)->payload_len, 65536u);
  EXPECT_EQ((*r64)->header_len, 14u);

  for (std::size_t cut = 0; cut < h64.size(); ++cut) {
    auto partial = parse_client_frame_header(ByteView(h64.data(), cut));
    ASSERT_TRUE(partial.ok()) << cut;
    EXPECT_FALSE(partial->has_value()) << cut;
  }
}

TEST(WsServerFrame, EncodesShortestLengthsUnmasked) {
  // RFC 6455 5.7: unmasked "Hello", and the 256-byte / 64 KiB binary headers.
  EXPECT_EQ(encode_server_frame(WsMessage::text("Hello")), (Bytes{0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(encode_server_frame(ws_pong(as_bytes("Hello"))),
            (Bytes{0x8A, 0x05, 'H', 'e', 'l', 'l', 'o'}));
  const Bytes f256 = encode_server_frame(WsMessage::binary(Bytes(256, 0xAB)));
  EXPECT_EQ(Bytes(f256.begin(), f256.begin() + 4), (Bytes{0x82, 0x7E, 0x01, 0x00}));
  EXPECT_EQ(f256.size(), 260u);
  const Bytes f64k = encode_server_frame(WsMessage::binary(Bytes(65536, 0)));
  EXPECT_EQ(Bytes(f64k.begin(), f64k.begin() + 10), (Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(encode_server_frame(ws_close()), (Bytes{0x88, 0x00}));
  EXPECT_EQ(encode_server_frame(ws_close(1000, "bye")), (Bytes{0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}));
  // A raw frame is written exactly as given.
  EXPECT_EQ(encode_server_frame(WsMessage{WsMessageKind::RawFrame, Bytes{0x02, 0x81, 1, 2, 3, 4, 9}}),
            (Bytes{0x02, 0x81, 1, 2, 3, 4, 9}));
  // A long Close reason is cut to 125 payload bytes on a character boundary ("é" is 2 bytes).
  std::string reason(122, 'a');
  reason += "\xC3\xA9";
  const Bytes cut = encode_server_frame(ws_close(1000, reason));
  EXPECT_EQ(cut[1], 0x7C);  // 2 + 122: the split character is left out whole
  EXPECT_EQ(cut.size(), 2u + 124u);
}

// The headers of RFC 6455 5.7, read back as a writer of frames wrote them; a header cut short
// reads as nothing.
TEST(WsWrittenFrame, ReadsBackTheHeadersOfTheRfcExamples) {
  struct Case {
    const char* name;
    Bytes header;
    std::uint8_t opcode;
    bool masked;
    std::uint64_t payload_len;
  };
  const Case cases[] = {
      {"unmasked text", {0x81, 0x05}, ws_opcode::kText, false, 5},
      {"masked text", Bytes(kMaskedHello.begin(), kMaskedHello.begin() + 6), ws_opcode::kText, true, 5},
      {"256-byte binary", {0x82, 0x7E, 0x01, 0x00}, ws_opcode::kBinary, false, 256},
      {"64 KiB binary", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, ws_opcode::kBinary, false, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = read_written_frame_header(c.header);
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->fin);
    EXPECT_EQ(h->opcode, c.opcode);
    EXPECT_EQ(h->masked, c.masked);
    EXPECT_EQ(h->payload_len, c.payload_len);
    EXPECT_EQ(h->header_len, c.header.size());
    if (c.masked) {
      EXPECT_EQ(h->mask, (ByteArray<4>{0x37, 0xfa, 0x21, 0x3d}));
    }
    EXPECT_FALSE(read_written_frame_header(ByteView(c.header).first(c.header.size() - 1)).has_value());
  }
}

TEST(WsFrameSize, HeaderSizesOfTheCostTable) {
  EXPECT_EQ(ws_frame_header_size(125, false), 2u);
  EXPECT_EQ(ws_frame_header_size(126, false), 4u);
  EXPECT_EQ(ws_frame_header_size(65535, false), 4u);
  EXPECT_EQ(ws_frame_header_size(65536, false), 10u);
  EXPECT_EQ(200 + ws_frame_header_size(200, true), 208u);  // a masked raw frame of 200 bytes
}

TEST(WsInbound, ReadsRfcExampleByteByByte) {
  WsInbound in(1 << 20, 1 << 20);
  for (std::size_t i = 0; i < kMaskedHello.size(); ++i) {
    auto r = in.next();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->has_value()) << i;
    in.append(ByteView(&kMaskedHello[i], 1));
  }
  auto r = in.next();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, WsMessage::text("Hello"));
}

TEST(WsInbound, JoinsFragmentsAroundAControlFrame) {
  // RFC 6455 5.4: control frames may be injected between fragments.
  WsInbound in(1 << 20, 1 << 20);
  in.append(concat({client_frame(0x02, {1, 2}), client_frame(0x89, {'p'}), client_frame(0x00, {3}),
                    client_frame(0x80, {4, 5})}));
  auto ping = in.next();
  ASSERT_TRUE(ping.ok() && ping->has_value());
  EXPECT_EQ(**ping, (WsMessage{WsMessageKind::Ping, Bytes{'p'}}));
  auto bin = in.next();
  ASSERT_TRUE(bin.ok() && bin->has_value());
  EXPECT_EQ(**bin, WsMessage::binary(Bytes{1, 2, 3, 4, 5}));
}

TEST(WsInbound, LimitsAndViolations) {
  struct Case {
    const char* name;
    Bytes input;
    WsReadError::Kind kind;
  };
  const Case cases[] = {
      {"frameOverLimit", client_frame(0x82, Bytes(200, 0)), WsReadError::Kind::TooLarge},
      {"messageOverLimitAcrossFragments",
       concat({client_frame(0x02, Bytes(100, 0)), client_frame(0x80, Bytes(60, 0))}), WsReadError::Kind::TooLarge},
      {"continuationFirst", client_frame(0x80, {1}), WsReadError::Kind::Protocol},
      {"textInsideBinary", concat({client_frame(0x02, {1}), client_frame(0x81, {'a'})}), WsReadError::Kind::Protocol},
      {"badUtf8Text", client_frame(0x81, {0xC0, 0x80}), WsReadError::Kind::Protocol},
      {"closeOneByte", client_frame(0x88, {0x03}), WsReadError::Kind::Protocol},
      {"closeBadCode", client_frame(0x88, {0x03, 0xED}), WsReadError::Kind::Protocol},  // 1005
      {"unmasked", Bytes{0x82, 0x01, 0x00}, WsReadError::Kind::Protocol},
  };
  for (const auto& c : cases) {
    WsInbound in(150, 150);
    in.append(c.input);
    Result<std::optional<WsMessage>, WsReadError> r = in.next();
    while (r.ok() && r->has_value()) r = in.next();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(WsInbound, MessageOfExactlyTheLimitPassesAndCloseFramesAreRead) {
  WsInbound in(150, 150);
  in.append(client_frame(0x82, Bytes(150, 7)));
  in.append(client_frame(0x88, {0x03, 0xE8, 'o', 'k'}));
  in.append(client_frame(0x88, {}));
  auto a = in.next();
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(**a, WsMessage::binary(Bytes(150, 7)));
  auto b = in.next();
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ(**b, ws_close(1000, "ok"));
  auto c = in.next();
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ(**c, ws_close());
}

// Close status codes (RFC 6455 7.4 and the IANA close code registry): the defined and
// registered codes and the application range 3000-4999 are read as a Close; codes a peer must
// never send (1004-1006, 1015) and unassigned ones are protocol errors.
TEST(WsInbound, CloseCodesOfTheRegistryAreAccepted) {
  struct Case {
    std::uint16_t code;
    bool accepted;
  };
  const Case cases[] = {
      {1000, true},  {1001, true},  {1002, true},  {1003, true},  {1007, true},  {1008, true},
      {1009, true},  {1010, true},  {1011, true},  {1012, true},  {1013, true},  {1014, true},
      {3000, true},  {4999, true},  {0, false},    {999, false},  {1004, false}, {1005, false},
      {1006, false}, {1015, false}, {1016, false}, {2999, false}, {5000, false}, {65535, false},
  };
  for (const auto& c : cases) {
    WsInbound in(150, 150);
    in.append(client_frame(0x88, {static_cast<std::uint8_t>(c.code >> 8), static_cast<std::uint8_t>(c.code)}));
    auto r = in.next();
    if (c.accepted) {
      ASSERT_TRUE(r.ok() && r->has_value()) << c.code;
      EXPECT_EQ(**r, ws_close(c.code, "")) << c.code;
    } else {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().kind, WsReadError::Kind::Protocol) << c.code;
      EXPECT_EQ(r.error().text, "invalid close code") << c.code;
    }
  }
}

// A header only announces a payload: room is held for payload bytes as they arrive, so a
// 14-byte header announcing 4 MiB costs a read buffer, not 4 MiB.
TEST(WsInbound, AnnouncedPayloadIsNotReservedBeforeItArrives) {
  constexpr std::uint64_t kFourMiB = 4 << 20;
  WsInbound in(kFourMiB, kFourMiB);
  in.append(Bytes{0x82, 0xFF, 0, 0, 0, 0, 0, 0x40, 0, 0, 0x11, 0x22, 0x33, 0x44});
  auto r = in.next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_LT(in.capacity_held(), 1024u);
  in.append(Bytes(1000, 0));
  r = in.next();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_LE(in.capacity_held(), 4096u);
}

// Each reallocation copies the partial message; a message sent as n one-byte fragments must
// be reallocated about log2(n) times, not n times, or its cost grows with n squared.
TEST(WsInbound, ManyTinyFragmentsGrowTheMessageGeometrically) {
  constexpr std::size_t kFragments = 4096;
  WsInbound in(1 << 20, 1 << 20);
  std::size_t reallocations = 0;
  std::size_t held = in.capacity_held();
  std::optional<WsMessage> message;
  for (std::size_t i = 0; i < kFragments; ++i) {
    const std::uint8_t first = i == 0 ? 0x02 : (i + 1 == kFragments ? 0x80 : 0x00);
    in.append(client_frame(first, {static_cast<std::uint8_t>(i)}));
    auto r = in.next();
    ASSERT_TRUE(r.ok()) << i;
    ASSERT_EQ(r->has_value(), i + 1 == kFragments) << i;
    if (*r) message = std::move(**r);
    if (in.capacity_held() != held) {
      ++reallocations;
      held = in.capacity_held();
    }
  }
  EXPECT_LE(reallocations, 2 * 12 + 4u);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->data.size(), kFragments);
  for (std::size_t i = 0; i < kFragments; ++i) ASSERT_EQ(message->data[i], static_cast<std::uint8_t>(i)) << i;
}

// A message completed from bytes carried over a cut read is handed out from the reader's
// own buffer; the next message is measured against the limit on its own (a fuzz finding:
// the finished message's bytes used to count against it).
TEST(WsInbound, ACarriedOverMessageDoesNotCountAgainstTheNext) {
  WsInbound in(126, 126);
  Bytes stream = concat({client_frame(0x82, Bytes(126, 7)), client_frame(0x81, {'o', 'k'})});
  std::size_t used = 0;
  auto cut = in.next_from(std::span<std::uint8_t>(stream).first(50), used);  // the first frame, cut
  ASSERT_TRUE(cut.ok());
  EXPECT_FALSE(cut->has_value());
  Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(used), stream.end());
  std::size_t used2 = 0;
  auto first = in.next_from(rest, used2);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->data.size(), 126u);
  auto second = in.next_from(std::span<std::uint8_t>(rest).subspan(used2), used2);
  ASSERT_TRUE(second.ok()) << second.error().text;
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(as_text(ByteView((*second)->data.data(), (*second)->data.size())), "ok");
}

TEST(WsInbound, IdleReaderGivesLargeBuffersBack) {
  WsInbound in(1 << 20, 1 << 20);
  in.append(client_frame(0x82, Bytes(40000, 1)));
  auto r = in.next();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_GE(in.capacity_held(), 40000u);
  in.release_idle_memory();
  EXPECT_EQ(in.capacity_held(), 0u);
}

// A message that lies whole in the bytes given is handed out where it lies, unmasked in
// place; a frame cut by the end of the bytes carries its payload over inside the reader; an
// incomplete header is left for the caller to give again with what follows.
TEST(WsInbound, WholeMessagesAreReadInPlaceAndCutFramesCarryOver) {
  WsInbound in(1 << 20, 1 << 20);
  Bytes bytes = concat({client_frame(0x82, {0x02, 7, 7}), client_frame(0x81, {'h', 'i'})});
  const Bytes second = client_frame(0x82, {9, 8, 7, 6, 5});
  bytes.insert(bytes.end(), second.begin(), second.begin() + 8);  // header (6) and 2 payload bytes

  std::size_t used = 0;
  auto a = in.next_from(bytes, used);
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->kind, WsMessageKind::Binary);
  EXPECT_EQ((*a)->data.data(), bytes.data() + 6);  // in place
  EXPECT_EQ(Bytes((*a)->data.begin(), (*a)->data.end()), (Bytes{0x02, 7, 7}));
  EXPECT_EQ(used, 9u);

  auto b = in.next_from(std::span<std::uint8_t>(bytes).subspan(used), used);
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->kind, WsMessageKind::Text);
  EXPECT_EQ(as_text(ByteView((*b)->data.data(), (*b)->data.size())), "hi");

  auto c = in.next_from(std::span<std::uint8_t>(bytes).subspan(used), used);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(used, bytes.size());  // the cut frame's first payload bytes are the reader's now

  // The rest of the cut frame, then a header cut after its first byte.
  Bytes more(second.begin() + 8, second.end());
  more.push_back(0x89);
  std::size_t used2 = 0;
  auto d = in.next_from(more, used2);
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ(Bytes((*d)->data.begin(), (*d)->data.end()), (Bytes{9, 8, 7, 6, 5}));
  auto e = in.next_from(std::span<std::uint8_t>(more).subspan(used2), used2);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->has_value());
  EXPECT_EQ(used2, more.size() - 1);  // the lone header byte is left
}

TEST(WsHandshake, AcceptKeyOfTheRfcExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, AnswersAnUpgradeWithExactly101Headers) {
  const std::string head =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\nTRAILING";
  auto r = websocket_server_handshake(head);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(r->head_size, head.size() - 8);
}

TEST(WsHandshake, RefusesBadVersionAndKey) {
  const char* base = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  auto bad_version = websocket_server_handshake(std::string(base) +
                                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                "Sec-WebSocket-Version: 8\r\n\r\n");
  ASSERT_FALSE(bad_version.ok());
  EXPECT_NE(bad_version.error().response.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_TRUE(bad_version.error().response.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  auto short_key = websocket_server_handshake(std::string(base) +
                                              "Sec-WebSocket-Key: AAAA\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().reason, "WebSocket handshake failed: Sec-WebSocket-Key is not 16 bytes in base64");
}

}  // namespace
}  // namespace morvi::websocket

namespace morvi::websocket {
namespace {

// The word-at-a-time unmasking gives what the byte-by-byte definition gives (RFC 6455
// 5.3: byte i XOR mask[(i + offset) mod 4]), for every length around a word and every offset.
TEST(ApplyWsMask, MatchesTheDefinitionAtEveryLengthAndOffset) {
  const ByteArray<4> mask = {0xA1, 0x02, 0x7F, 0xFE};
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::uint64_t offset = 0; offset < 6; ++offset) {
      Bytes data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
      Bytes expected = data;
      for (std::size_t i = 0; i < n; ++i) expected[i] ^= mask[(i + offset) % 4];
      apply_ws_mask(data, mask, offset);
      ASSERT_EQ(data, expected) << n << " " << offset;
    }
  }
}

}  // namespace
}  // namespace morvi::websocket
