#pragma once
// A fresh directory under the temporary directory (TMPDIR, else /tmp) for one test, removed
// with everything in it when the object goes. A child started by MORVI_EXPECT_IN_FRESH_PROCESS
// leaves by _Exit, past every destructor: exit_with_check removes the child's directories
// through remove_temp_dirs_of_this_process.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace morvi::testing_support {

namespace detail {
// The directories alive in this process, each with the process that made it: a forked child
// shares the list but must not remove its parent's directories.
struct LiveTempDirs {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::filesystem::path>> dirs;
};
inline LiveTempDirs& live_temp_dirs() {
  static LiveTempDirs live;
  return live;
}
}  // namespace detail

class TempDir {
 public:
  // The directory is named `prefix` and six random characters, with mode 0700.
  explicit TempDir(std::string_view prefix = "morvi-test-") {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = std::filesystem::canonical(pattern);
    auto& live = detail::live_temp_dirs();
    const std::lock_guard lock(live.mutex);
    live.dirs.emplace_back(::getpid(), path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    auto& live = detail::live_temp_dirs();
    const std::lock_guard lock(live.mutex);
    std::erase(live.dirs, std::pair{::getpid(), path_});
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `name` below the directory, making the folders on the way, and returns
  // the file's path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Removes every directory this process made and still holds; for a process about to _Exit.
inline void remove_temp_dirs_of_this_process() {
  auto& live = detail::live_temp_dirs();
  const std::lock_guard lock(live.mutex);
  for (const auto& [pid, path] : live.dirs) {
    std::error_code ignored;
    if (pid == ::getpid()) std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace morvi::testing_support
