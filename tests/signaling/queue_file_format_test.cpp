// The offline-queue file's plaintext layout against hand-built bytes, and its envelope
// against a file written by an independent codec (tests/data/signaling: HChaCha20 by hand
// plus the ChaCha20-Poly1305 of Python's cryptography package).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "base/compact_writer.hpp"
#include "base/hex.hpp"
#include "signaling/queue_file_cipher.hpp"
#include "signaling/queue_file_layout.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::signaling {
namespace {

// Little-endian: the shift by 8 * i puts the lowest byte first, so 7 becomes 07 and seven zeros.
// It does not go through the compact writer, so a byte-order error there cannot cancel itself out
// here.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_fill(Bytes& out, std::size_t n, std::uint8_t b) { out.insert(out.end(), n, b); }

// tag_key 0x55.., saved_at 0x0102030405060708, one queue (recipient 0x01..) with a message
// "ab" at time 7 and a knock {03 09} at time 9.
Bytes hand_built() {
  // The offsets in the tests below follow from this order: tag key 0, saved_at 32, queue count 40,
  // recipient 48, record count 80, records from 88. Each record is a time (8), a flag (1), a
  // length (8) and the payload, here 19 bytes, so the whole is 88 + 19 + 19 = 126 bytes. Moving a
  // field means changing those offsets too.
  Bytes b;
  put_fill(b, 32, 0x55);
  put_u64(b, 0x0102030405060708ULL);
  put_u64(b, 1);
  put_fill(b, 32, 0x01);
  put_u64(b, 2);
  put_u64(b, 7);
  b.push_back(0);
  put_u64(b, 2);
  b.push_back('a');
  b.push_back('b');
  put_u64(b, 9);
  b.push_back(1);
  put_u64(b, 2);
  b.push_back(0x03);
  b.push_back(0x09);
  return b;
}

TEST(QueueFileLayout, DecodesHandBuiltBytes) {
  const Bytes input = hand_built();
  auto decoded = decode_persisted_queues(input);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tag_key, ByteArray<32>{[] { ByteArray<32> k; k.fill(0x55); return k; }()});
  EXPECT_EQ(decoded->saved_at, 0x0102030405060708ULL);
  ASSERT_EQ(decoded->queues.size(), 1u);
  const PersistedQueue& q = decoded->queues[0];
  EXPECT_EQ(q.recipient[0], 0x01);
  EXPECT_EQ(q.recipient[31], 0x01);
  ASSERT_EQ(q.records.size(), 2u);
  EXPECT_EQ(q.records[0].timestamp, 7u);
  EXPECT_FALSE(q.records[0].knock);
  EXPECT_EQ(Bytes(q.records[0].payload.begin(), q.records[0].payload.end()), (Bytes{'a', 'b'}));
  EXPECT_EQ(q.records[1].timestamp, 9u);
  EXPECT_TRUE(q.records[1].knock);
  EXPECT_EQ(Bytes(q.records[1].payload.begin(), q.records[1].payload.end()), (Bytes{0x03, 0x09}));
}

TEST(QueueFileLayout, EncodesToTheSameBytes) {
  const Bytes input = hand_built();
  auto decoded = decode_persisted_queues(input);
  ASSERT_TRUE(decoded);
  const Bytes again = compact::encode_exact([&](auto& sink) { write_persisted_queues(sink, *decoded); });
  EXPECT_EQ(again, input);
}

TEST(QueueFileLayout, IgnoresBytesAfterTheLastQueue) {
  Bytes input = hand_built();
  input.push_back(0xEE);
  input.push_back(0xFF);
  auto decoded = decode_persisted_queues(input);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->queues.size(), 1u);
}

TEST(QueueFileLayout, RefusesEveryTruncation) {
  const Bytes input = hand_built();
  // n runs from 0 to 125, one short of the whole. That includes the clean cut at 107, after the
  // first record, where only the record count tells that something is missing.
  for (std::size_t n = 0; n < input.size(); ++n) {
    EXPECT_FALSE(decode_persisted_queues(ByteView(input.data(), n))) << "prefix of " << n << " bytes";
  }
}

TEST(QueueFileLayout, RefusesAKnockFlagOtherThanZeroOrOne) {
  Bytes input = hand_built();
  // The first record's flag byte: after tag key, saved_at, count, recipient, count, timestamp.
  const std::size_t flag_at = 32 + 8 + 8 + 32 + 8 + 8;
  ASSERT_EQ(input[flag_at], 0);
  input[flag_at] = 2;
  EXPECT_FALSE(decode_persisted_queues(input));
}

TEST(QueueFileLayout, RefusesCountsAndLengthsBeyondTheInput) {
  struct Case {
    const char* name;
    std::size_t at;  // offset of the u64 to overwrite
    std::uint64_t value;
  };
  // UINT64_MAX added to a read position would wrap round, and 2^60 records of at least 17 bytes
  // overflow 64 bits, so a count or length has to be held against what is left. The last case
  // counts from the end of the length field: 126 - 105 = 21 bytes remain (2 + 17 + 2), and 22 is
  // the smallest length that cannot fit.
  const Case cases[] = {
      {"queue count", 40, UINT64_MAX},
      {"queue count one too many", 40, 2},
      {"record count", 80, 1ULL << 60},
      {"payload length", 32 + 8 + 8 + 32 + 8 + 8 + 1, UINT64_MAX},
      {"payload length one too long", 32 + 8 + 8 + 32 + 8 + 8 + 1, 2 + 17 + 2 + 1},
  };
  for (const Case& c : cases) {
    Bytes input = hand_built();
    for (int i = 0; i < 8; ++i) input[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
    EXPECT_FALSE(decode_persisted_queues(input)) << c.name;
  }
}

std::map<std::string, Bytes> read_vector() {
  std::ifstream in(std::string(MORVI_TEST_DATA) + "/signaling/queue_file_vector.txt");
  std::map<std::string, Bytes> out;
  std::string line;
  // Takes lines of the form name=hex. Lines without '=' and values that are not hex are skipped
  // silently, and a file that cannot be opened yields an empty map, so callers check the size
  // before they use an entry.
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto bytes = from_hex(line.substr(eq + 1));
    if (bytes) out[line.substr(0, eq)] = *bytes;
  }
  return out;
}

TEST(QueueFileEnvelope, MatchesTheIndependentCodecBothWays) {
  auto v = read_vector();
  ASSERT_EQ(v.size(), 4u) << "tests/data/signaling/queue_file_vector.txt";
  QueueKey key{};
  std::copy(v["key"].begin(), v["key"].end(), key.begin());
  ByteArray<kQueueFileNonceBytes> nonce{};
  std::copy(v["nonce"].begin(), v["nonce"].end(), nonce.begin());

  Bytes file = v["file"];
  auto opened = open_queue_file(file, key);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), v["plaintext"]);

  auto contents = decode_persisted_queues(v["plaintext"]);
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->queues.size(), 2u);
  EXPECT_EQ(contents->saved_at, 1700000000u);
  // With the vector's nonce the output is fully determined, so the whole file can be compared. A
  // mistake shared by sealing and opening would survive a round trip, but not this.
  auto sealed = seal_queue_file(*contents, key, nonce);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, v["file"]);
}

TEST(QueueFileEnvelope, RefusesWhatIsNotAnIntactFileOfThisKey) {
  auto v = read_vector();
  ASSERT_EQ(v.size(), 4u);
  QueueKey key{};
  std::copy(v["key"].begin(), v["key"].end(), key.begin());
  struct Case {
    const char* name;
    Bytes file;
    std::string_view expected;
  };
  Bytes wrong_magic = v["file"];
  wrong_magic[3] = '1';
  Bytes wrong_version = v["file"];
  wrong_version[4] = 2;
  Bytes tampered = v["file"];
  tampered[40] ^= 0x01;
  // 45 bytes are the 29 of the prefix (magic 4, version 1, nonce 24) and 16 for a tag. The last 16
  // here are really ciphertext, so they fail as a tag; with one byte less the file is refused for
  // its length.
  Bytes bare(v["file"].begin(), v["file"].begin() + 45);
  const Case cases[] = {
      {"wrong magic", wrong_magic, kNotQueueFile},
      {"wrong version", wrong_version, kNotQueueFile},
      {"44 bytes", Bytes(v["file"].begin(), v["file"].begin() + 44), kNotQueueFile},
      {"empty", Bytes{}, kNotQueueFile},
      {"tampered ciphertext", tampered, kDoesNotDecrypt},
      {"truncated by one byte", Bytes(v["file"].begin(), v["file"].end() - 1), kDoesNotDecrypt},
      {"45 bytes: empty ciphertext, wrong tag", bare, kDoesNotDecrypt},
  };
  for (const Case& c : cases) {
    Bytes file = c.file;
    auto opened = open_queue_file(file, key);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.expected) << c.name;
  }
  // One flipped key bit gives the same message as a changed ciphertext, because a failed tag does
  // not tell which of the two is wrong.
  QueueKey other = key;
  other[0] ^= 0x80;
  Bytes file = v["file"];
  auto opened = open_queue_file(file, other);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), kDoesNotDecrypt);
}

}  // namespace
}  // namespace morvi::signaling
