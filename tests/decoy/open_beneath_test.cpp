// Lookups confined to the decoy root: links that stay inside are followed (relative,
// absolute, through "..", to directories), anything that leads out fails with EXDEV whatever
// lies out there, and the walk that stands in for openat2 agrees with it case for case.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "decoy/open_beneath.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::decoy {
namespace {

namespace fs = std::filesystem;

// A read error ends the loop just like end of file, so it appears to the caller as missing
// content.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

enum class Lookup { Kernel, Steps };
// GoogleTest finds this overload through the enum's namespace and prints the name instead of raw
// bytes when a parameterized test fails.
void PrintTo(Lookup lookup, std::ostream* out) { *out << (lookup == Lookup::Kernel ? "Kernel" : "Steps"); }

// Builds the same tree for both lookups: "root" is the confined directory, and "outside" is its
// sibling holding a file and a directory that must stay unreachable. Each test goes through
// open(), so any difference between the two implementations fails under one parameter and passes
// under the other.
class OpenBeneath : public ::testing::TestWithParam<Lookup> {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dir" / "deeper");
    fs::create_directories(base_ / "outside" / "ssl");
    write(root_ / "file.txt", "file");
    write(root_ / "dir" / "inner.txt", "inner");
    write(base_ / "outside" / "secret.txt", "secret");
    fs::create_symlink("file.txt", root_ / "rel-link");
    fs::create_symlink(root_ / "file.txt", root_ / "abs-link");
    fs::create_symlink(root_ / "dir", root_ / "abs-dir-link");
    fs::create_symlink("../file.txt", root_ / "dir" / "up-link");
    // From root/dir/deeper the two ".." steps reach the root itself but never go above it, so this
    // link is still allowed.
    fs::create_symlink("../../dir/inner.txt", root_ / "dir" / "deeper" / "round-trip");
    fs::create_symlink("dir", root_ / "dir-link");
    fs::create_symlink(base_ / "outside", root_ / "out");
    fs::create_symlink("../outside", root_ / "rel-out");
    // The first ".." undoes "dir" and the second one leaves the root, so the climb shows only when
    // the link is resolved step by step.
    fs::create_symlink("dir/../../outside/secret.txt", root_ / "sneaky");
    // The target starts with the root's own path and a slash, yet leaves it through "..".
    // Comparing prefixes as text is therefore not enough to accept an absolute link.
    fs::create_symlink(root_.string() + "/../outside/secret.txt", root_ / "abs-climb");
    fs::create_symlink(root_.string() + "2/x", root_ / "sibling-prefix");  // "/.../root2" is not inside
    fs::create_symlink("loop", root_ / "loop");
    auto held = open_root_directory(root_);
    ASSERT_TRUE(held);
    held_ = std::move(*held);
    // This is a borrowed copy; held_ owns the descriptor and keeps it open for the whole test.
    root_fd_ = held_.get();
  }
  static void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

  // Both functions receive the root as a descriptor and as a path. The lookups start from the
  // descriptor, while the path is what an absolute link's target can be compared with.
  Result<UniqueFd, std::error_code> open(const std::string& relative, int flags = O_RDONLY) {
    return GetParam() == Lookup::Kernel ? open_beneath(root_fd_, root_.native(), relative, flags)
                                        : open_beneath_by_steps(root_fd_, root_.native(), relative, flags);
  }

  // Members are initialized in this order, and base_ and root_ are derived from temp_. Destruction
  // runs in reverse, so the root descriptor is closed before the temporary directory goes.
  const testing_support::TempDir temp_{"morvi-open-beneath-"};
  const fs::path base_ = temp_.path();
  const fs::path root_ = base_ / "root";
  UniqueFd held_;
  int root_fd_ = -1;
};

TEST_P(OpenBeneath, LinksThatStayInsideAreFollowed) {
  const std::pair<const char*, const char*> cases[] = {
      {"file.txt", "file"},
      {"dir/inner.txt", "inner"},
      {"rel-link", "file"},
      {"abs-link", "file"},
      {"dir/up-link", "file"},
      {"dir/deeper/round-trip", "inner"},
      {"dir-link/inner.txt", "inner"},
      {"abs-dir-link/inner.txt", "inner"},
      {"abs-dir-link/up-link", "file"},
  };
  for (const auto& [path, content] : cases) {
    SCOPED_TRACE(path);
    auto fd = open(path);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(read_all(fd->get()), content);
  }
  // Directories open for lookups too.
  EXPECT_TRUE(open("dir-link", O_PATH));
  EXPECT_TRUE(open("abs-dir-link", O_PATH | O_DIRECTORY));
}

TEST_P(OpenBeneath, EverythingOutsideFailsAlike) {
  // A directory, a file and nothing at all out there: one answer for each.
  for (const char* path : {"out", "out/ssl", "out/ssl/", "out/secret.txt", "out/nonexistent", "rel-out",
                           "rel-out/ssl", "rel-out/nonexistent", "sneaky", "abs-climb", "sibling-prefix"}) {
    SCOPED_TRACE(path);
    // O_PATH needs no read permission on the target, so it is tried separately to show that the
    // refusal does not depend on how the file is opened.
    for (int flags : {O_RDONLY, O_PATH}) {
      auto fd = open(path, flags);
      ASSERT_FALSE(fd);
      // "out/nonexistent" must not give ENOENT, since a different error for present and absent
      // targets would reveal what exists outside the root.
      EXPECT_EQ(fd.error().value(), EXDEV) << fd.error().message();
    }
  }
}

TEST_P(OpenBeneath, OrdinaryFailuresKeepTheirErrors) {
  // These paths never leave the root, so the usual error stays: ENOTDIR because file.txt is used
  // as a directory, and ELOOP because "loop" points to itself.
  const std::pair<const char*, int> cases[] = {
      {"missing", ENOENT},
      {"dir/missing", ENOENT},
      {"file.txt/x", ENOTDIR},
      {"loop", ELOOP},
  };
  for (const auto& [path, error] : cases) {
    auto fd = open(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().value(), error) << path << ": " << fd.error().message();
  }
}

// Every TEST_P above runs once per value, and the lambda supplies the readable suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Lookups, OpenBeneath, ::testing::Values(Lookup::Kernel, Lookup::Steps),
                         [](const auto& info) { return info.param == Lookup::Kernel ? "Kernel" : "Steps"; });

}  // namespace
}  // namespace morvi::decoy
