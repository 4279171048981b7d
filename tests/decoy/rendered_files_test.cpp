// Writing the generated site to disk: the atomic file write and the target checks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "decoy/rendered_files.hpp"
#include "decoy/site_generator.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::decoy {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so tests that care about existence ask the file system
// instead. Binary mode keeps the octets as written.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class RenderedFiles : public ::testing::Test {
 protected:
  // Mirrors the writer's naming, for example ".index.html.tmp42" for process 42. If the writer's
  // scheme changed and this did not, the checks that no temporary remains would pass without
  // testing anything.
  fs::path temporary_of(std::string_view name) const {
    return dir_ / ("." + std::string(name) + ".tmp" + std::to_string(::getpid()));
  }
  const testing_support::TempDir temp_{"morvi-decoy-render-"};
  const fs::path dir_ = temp_.path();
};

TEST_F(RenderedFiles, ReplacesAtomicallyAndRemovesStaleTemporary) {
  std::ofstream(dir_ / "index.html") << "old content that is longer";
  // A leftover with this very name, as after an interrupted run with the same process id, must not
  // block the new write.
  std::ofstream(temporary_of("index.html")) << "stale";
  // Opened before the write, so the descriptor stays bound to the old file even after its name
  // points to the new one.
  const int reader = ::open((dir_ / "index.html").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(write_rendered_file(dir_, "index.html", as_bytes("new")).ok());
  EXPECT_EQ(slurp(dir_ / "index.html"), "new");
  EXPECT_FALSE(fs::exists(temporary_of("index.html")));
  // A reader that opened the old file keeps reading the old content.
  char buffer[64] = {};
  // 26 is the length of the old text. Had the target been truncated and rewritten in place, the
  // reader would get the 3 octets of "new".
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 26);
  ::close(reader);
}

TEST_F(RenderedFiles, FailureLeavesTargetAndNoTemporary) {
  fs::create_directory(dir_ / "taken");
  // The file inside matters: rename cannot replace a directory that has entries, which forces the
  // failure at the last step, when the temporary already exists.
  std::ofstream(dir_ / "taken" / "x") << "keep";
  const auto result = write_rendered_file(dir_, "taken", as_bytes("new"));
  ASSERT_FALSE(result.ok());  // rename over a non-empty directory fails
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_FALSE(fs::exists(temporary_of("taken")));

  // The parent directory is not created by the single-file write; that is left to
  // write_decoy_site_to_directory.
  EXPECT_TRUE(write_rendered_file(dir_ / "missing", "a", as_bytes("x")).error() ==
              std::errc::no_such_file_or_directory);
}

TEST_F(RenderedFiles, WritesMarkerAndSiteAndAllowsASecondRun) {
  const DecoySite site = render_decoy_site(ByteArray<32>{});
  // Neither "a" nor "b" exists yet, so the writer has to create the whole chain.
  const fs::path target = dir_ / "a" / "b";
  ASSERT_TRUE(write_decoy_site_to_directory(target, site).ok());
  EXPECT_EQ(slurp(target / ".decoy-rendered"), "1\n");
  for (const auto& f : site.files) EXPECT_EQ(slurp(target / std::string(f.name)), f.content) << f.name;
  // The target is no longer empty now. The marker left by the first run is what makes the second
  // one acceptable.
  ASSERT_TRUE(write_decoy_site_to_directory(target, site).ok());
  EXPECT_EQ(render_decoy_error(Error("x")).message(), "--render-decoy failed: x");
}

TEST_F(RenderedFiles, RefusesForeignSymlinkedOrNonDirectoryTargets) {
  const DecoySite site = render_decoy_site(ByteArray<32>{});
  fs::create_directory(dir_ / "foreign");
  std::ofstream(dir_ / "foreign" / "notes.txt") << "mine";
  fs::create_directory(dir_ / "marker-dir");
  // The marker's name alone is not enough. A directory of that name does not count, and neither
  // does the symlink below, although the file it leads to has the right content.
  fs::create_directory(dir_ / "marker-dir" / ".decoy-rendered");
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "marker-link");
  std::ofstream(dir_ / "real-marker") << "1\n";
  fs::create_symlink(dir_ / "real-marker", dir_ / "marker-link" / ".decoy-rendered");
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "foreign", " is not empty and was not rendered by --render-decoy; refusing to touch it"},
      {dir_ / "marker-dir", " is not empty and was not rendered by --render-decoy; refusing to touch it"},
      {dir_ / "marker-link", " is not empty and was not rendered by --render-decoy; refusing to touch it"},
      {dir_ / "link", " is a symlink; give the real directory"},
      // A trailing slash makes lstat resolve the link; it must still count as a link.
      {fs::path((dir_ / "link").string() + "/"), " is a symlink; give the real directory"},
      {dir_ / "file", " is not a directory"},
  };
  for (const auto& [path, suffix] : cases) {
    const Status status = write_decoy_site_to_directory(path, site);
    ASSERT_FALSE(status.ok()) << path;
    // The message starts with the path exactly as given, so the case with the trailing slash
    // expects that slash in the text too.
    EXPECT_EQ(status.error().message(), path.string() + suffix);
  }
  // The refusal has to come before any write, so the foreign file is unchanged.
  EXPECT_EQ(slurp(dir_ / "foreign" / "notes.txt"), "mine");

  // A symbolic link at the sub-directory level is never followed.
  fs::create_directory(dir_ / "out");
  // A valid marker gets this directory past the check on the target itself, so that the failure
  // can only come from "assets".
  std::ofstream(dir_ / "out" / ".decoy-rendered") << "1\n";
  fs::create_directory_symlink(dir_ / "real", dir_ / "out" / "assets");
  const Status status = write_decoy_site_to_directory(dir_ / "out", site);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), (dir_ / "out" / "assets").string() + " is not a plain directory (symlinks are not followed)");
  // If the link were followed, assets/style.css would have landed in "real".
  EXPECT_FALSE(fs::exists(dir_ / "real" / "style.css"));
}

}  // namespace
}  // namespace morvi::decoy
