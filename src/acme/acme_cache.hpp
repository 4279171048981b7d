#pragma once
// The on-disk ACME cache: the certificate bundle and the account key, one file each per
// domain list (or contact list) and ACME directory, written atomically with mode 0600 in
// a directory of mode 0700 that is never reached through a symbolic link.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "net/blocking_job.hpp"

namespace morvi::tls {
class CertExpiry;
}

namespace morvi::acme {

// prefix "-" SHA-256(entry 0x00 ... entry 0x00 directory_url) in lower-case hex "." extension.
std::string acme_cache_file_name(std::string_view prefix, const std::vector<std::string>& parts,
                                 std::string_view extension, std::string_view directory_url);

// The whole file; nothing when it does not exist. Other failures name the file: "cannot open
// {path}" or "cannot read {path}" over the OS text, or "{path} is not a regular file (...)".
Result<std::optional<Bytes>> read_acme_cache_file(const std::string& path);

// Replaces `path` atomically: a new temporary sibling
// ".<name>.<pid>.<16 hex digits>.tmp" (mode 0600), written and synced, renamed over the
// target, then the directory synced. Fails with "cache path has no parent" for a path
// without a directory part; otherwise each failure names the file or directory of its step
// ("cannot create {temp}", "cannot write {temp}", "cannot rename {temp} to {path}", "cannot
// sync directory {dir}") over the OS text.
Status write_acme_cache_file(const std::string& path, ByteView bytes);

// Checks and prepares the cache directory at start-up (absolute, no symbolic link, created
// with mode 0700, set to 0700, files open to group or others set to 0600). Blocking.
Status prepare_acme_cache_dir(const std::string& dir);

class DiskAcmeCache {
 public:
  DiskAcmeCache(std::string dir, std::shared_ptr<tls::CertExpiry> expiry, net::BlockingPost blocking);

  const std::string& dir() const { return dir_; }

  // The certificate file's bytes (after recording its expiry), nothing, or an I/O error.
  boost::asio::awaitable<Result<std::optional<Bytes>>> load_cert(const std::vector<std::string>& domains,
                                                                 std::string_view directory_url) const;
  // Records the expiry of `pem`, then writes it.
  boost::asio::awaitable<Status> store_cert(const std::vector<std::string>& domains, std::string_view directory_url,
                                            ByteView pem) const;
  boost::asio::awaitable<Result<std::optional<Bytes>>> load_account(const std::vector<std::string>& contacts,
                                                                    std::string_view directory_url) const;
  boost::asio::awaitable<Status> store_account(const std::vector<std::string>& contacts,
                                               std::string_view directory_url, ByteView der) const;

 private:
  boost::asio::awaitable<Result<std::optional<Bytes>>> read(std::string path) const;
  boost::asio::awaitable<Status> write(std::string path, Bytes bytes) const;

  std::string dir_;
  std::shared_ptr<tls::CertExpiry> expiry_;
  net::BlockingPost blocking_;
};

}  // namespace morvi::acme
