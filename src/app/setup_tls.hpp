#pragma once
// TLS set-up at start-up: decides the certificate mode, builds the server configuration,
// starts the certificate tasks and hands the accept tasks a TlsAcceptorSetup.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "acme/acme_directory_choice.hpp"
#include "base/result.hpp"
#include "config/server_config.hpp"
#include "net/blocking_job.hpp"
#include "tls/library_contexts.hpp"
#include "tls/tls_acceptor_setup.hpp"

namespace morvi::app {

// Null in plaintext mode.
using TlsAcceptorHandle = std::shared_ptr<const tls::TlsAcceptorSetup>;

// Resumption tickets are issued without a [server.tls] table or with its session_tickets
// true (the default).
bool session_tickets_enabled(const config::ServerConfig& config);

// Called once, before the client port is bound, on the runtime that is to run the
// certificate tasks. Results:
//   --no-tls: a null handle; only the SIGHUP task (which logs that there is nothing to reload).
//   static certificate: the setup; the expiry and SIGHUP reload tasks run; INFO "TLS 1.3
//     enabled with static certificate (SIGHUP reloads it); resumption tickets on|off".
//   ACME: the setup with the "acme-tls/1" validation configuration; the expiry, ACME event
//     and SIGHUP (nothing to reload) tasks run; the cache directory is prepared on
//     `blocking` (the process's blocking pool), which the ACME cache keeps using for as
//     long as the process runs. Advice is logged at WARN (port other than 443, staging, no
//     certificate cached yet, a test-only directory or trust anchor from the environment).
// Failures end start-up: validate_tls_settings' own text, "cannot create the TLS
// ticketer: {}", load_static_certificate's errors, "failed to configure TLS 1.3", the
// errors of validate_acme_config, normalize_acme_contacts and prepare_acme_cache_dir
// ("ACME cache directory task failed" over a failed job), and an unusable trust anchor of
// the ACME client.
// `config` is read before the first suspension only. Given the event loops' library contexts
// (tls/library_contexts.hpp), the providers are loaded into them and the configurations get
// an SSL_CTX in each; without, one in OpenSSL's default context.
boost::asio::awaitable<Result<TlsAcceptorHandle>> setup_tls(const config::ServerConfig& config,
                                                            net::BlockingPost blocking,
                                                            std::shared_ptr<tls::LibraryContexts> contexts = nullptr);

// The ACME lines of start-up: INFO naming the directory actually used, the domains and the
// cache; for Let's Encrypt's staging directory the WARN that its certificates are not
// trusted; without a cached certificate the ACME client can deploy (none, or a file it cannot
// read or parse) the WARN that handshakes fail until one is issued, and for Let's Encrypt's
// production directory the WARN about its failed-validation limit.
void log_acme_directory_advice(const acme::AcmeDirectoryChoice& directory, const std::vector<std::string>& domains,
                               const std::string& cache_dir, bool cert_cached);

// ["a.example", "b.example"]: how the ACME lines of start-up name the domain list.
std::string acme_domain_list_text(const std::vector<std::string>& domains);

}  // namespace morvi::app
