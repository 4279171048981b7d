// BLAKE3 through our wrapper, checked against Debian's independent b3sum tool and the
// official test vector of the empty input.
#include "base/blake3_hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/hex.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi {
namespace {

std::string run_b3sum(const std::string& args, const std::string& stdin_path) {
  std::string command = "b3sum " + args + " --no-names < " + stdin_path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[256] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The published BLAKE3 hash of the empty input.
TEST(Blake3, EmptyInputMatchesPublishedVector) {
  EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Our keyed hash equals b3sum --keyed over the same key and message (b3sum reads the key on
// standard input and hashes the named file).
TEST(Blake3, KeyedHashMatchesB3sum) {
  Blake3Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string message = "morvi/id/v1";
  message.push_back('\0');
  message += std::string(32, '\x42');

  const testing_support::TempDir files("morvi-b3-");
  const std::string key_path = files.write("key", as_text(key)).string();
  const std::string msg_path = files.write("message", message).string();
  std::string expected = run_b3sum("--keyed " + msg_path, key_path);
  std::string plain_expected = run_b3sum("", msg_path);
  ASSERT_EQ(expected.size(), 64u) << "b3sum not available";

  EXPECT_EQ(to_hex(blake3_keyed(key, as_bytes(message))), expected);
  // Parts written one after another hash like the concatenation.
  std::string nul(1, '\0');
  EXPECT_EQ(to_hex(blake3_keyed(key, {as_bytes("morvi/id/v1"), as_bytes(nul), as_bytes(std::string(32, '\x42'))})),
            expected);
  EXPECT_EQ(to_hex(blake3(as_bytes(message))), plain_expected);
}

}  // namespace
}  // namespace morvi
