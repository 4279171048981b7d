/*
 * Turns the configuration into the TLS set-up for accepted connections, or into a null handle for
 * plaintext. setup_tls picks the mode and prepares what both certificate modes share, the
 * key-exchange provider and the ticket keys, then hands over to setup_static or setup_acme. ACME
 * runs in two halves: setup_acme checks the settings and waits for the cache directory on the
 * blocking pool, then finish_acme_setup builds the rest without suspending. In either mode one
 * CertExpiry object is shared between the certificate side and the expiry task.
 */
#include "app/setup_tls.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <utility>

#include "acme/acme_cache.hpp"
#include "acme/acme_certs.hpp"
#include "acme/acme_client.hpp"
#include "acme/acme_directory_choice.hpp"
#include "acme/acme_event_task.hpp"
#include "acme/acme_resolver.hpp"
#include "base/log.hpp"
#include "config/tls_mode.hpp"
#include "kem/x25519_mlkem768.hpp"
#include "tls/cert_expiry.hpp"
#include "tls/cert_tasks.hpp"
#include "tls/static_certificate.hpp"
#include "tls/ticket_keys.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::app {
namespace {

namespace asio = boost::asio;
using Out = Result<TlsAcceptorHandle>;

// Let's Encrypt validates TLS-ALPN-01 on this port only.
constexpr std::uint16_t kAcmeValidationPort = 443;
// Pause after a failed ACME attempt in production, against the CA's failed-validation limit.
constexpr std::chrono::seconds kAcmeProductionNotBefore{300};

// An environment value, or none when unset or empty.
std::optional<std::string> env_value(const char* name) {
  // Copied into a string, since a later change to the environment may invalidate what getenv
  // returned.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Whether the ACME client will deploy the cached certificate file at `path`: only one it can
// read and parse. A damaged or unreadable file serves nothing, as if none were cached.
bool holds_usable_certificate(const std::string& path) {
  auto cached = acme::read_acme_cache_file(path);
  // Two layers: the outer result covers a failed read, the inner optional a read that found no
  // contents. Both answer false.
  if (!cached || !cached->has_value()) return false;
  const Bytes& pem = **cached;
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  return static_cast<bool>(acme::parse_cert_bundle(text));
}

// The path of `name` in the ACME cache directory.
std::string in_acme_cache(const config::AcmeConfig& acme, const std::string& name) {
  // "/var/acme" and "/var/acme/" both give "/var/acme/x" for the name "x".
  return acme.cache_dir + (acme.cache_dir.ends_with('/') ? "" : "/") + name;
}

// The cached certificate's file for these domains at this directory.
std::string acme_cert_file(const config::AcmeConfig& acme, const std::string& directory_url) {
  return in_acme_cache(acme, acme::acme_cache_file_name("cert", acme.domains, "pem", directory_url));
}

TlsAcceptorHandle make_handle(std::shared_ptr<const tls::TlsServerConfig> config,
                              std::shared_ptr<const tls::TlsServerConfig> challenge, std::chrono::seconds timeout) {
  return std::make_shared<const tls::TlsAcceptorSetup>(tls::TlsAcceptorSetup{std::move(config), std::move(challenge), timeout});
}

Out setup_static(const asio::any_io_executor& executor, const config::TlsMode::Static& paths,
                 std::shared_ptr<tls::TicketKeys> ticketer, std::shared_ptr<const tls::LibraryContexts> contexts,
                 std::chrono::seconds handshake_timeout) {
  // Noted now, because ticketer is moved away before the log line needs the answer.
  const bool tickets = ticketer != nullptr;
  auto expiry = std::make_shared<tls::CertExpiry>();
  auto loaded = tls::load_static_certificate(paths.cert_path, paths.key_path);
  if (!loaded) return fail(std::move(loaded).error());
  // An end date that cannot be read is no error: expiry keeps its initial value and set-up goes
  // on.
  if (auto not_after = tls::certified_key_not_after(**loaded)) expiry->store(*not_after);
  // This one resolver goes to both the SIGHUP task and the server configuration, so a certificate
  // reloaded into it needs no new configuration.
  auto resolver = std::make_shared<tls::StaticCertResolver>(paths.cert_path, paths.key_path, std::move(*loaded), expiry);
  tls::spawn_expiry_task(executor, expiry);
  tls::install_sighup_reload(executor, resolver);

  auto server_config = tls::build_tls_server_config(resolver, std::move(ticketer), std::move(contexts));
  if (!server_config) return fail(std::move(server_config).error());

  MORVI_LOG_INFO(log_target::kTls, "TLS 1.3 enabled with static certificate (SIGHUP reloads it); resumption tickets {}",
                 tickets ? "on" : "off");
  return make_handle(std::move(*server_config), nullptr, handshake_timeout);
}

// Steps after the cache directory is ready (`cert_cached`: it holds a certificate the client
// will deploy): nothing here waits.
Out finish_acme_setup(const asio::any_io_executor& executor, const config::AcmeConfig& acme,
                      std::vector<std::string> contacts, std::shared_ptr<tls::TicketKeys> ticketer,
                      std::shared_ptr<const tls::LibraryContexts> contexts, std::chrono::seconds handshake_timeout,
                      net::BlockingPost blocking, bool cert_cached) {
  const bool tickets = ticketer != nullptr;

  // 4. The directory, the cached certificate, the pause after failures.
  const std::optional<std::string> test_directory = env_value(acme::kTestAcmeDirectoryEnv);
  const std::optional<std::string> test_ca_file = env_value(acme::kTestAcmeCaFileEnv);
  // Must come from the same two inputs as in setup_acme, because cert_cached speaks of the
  // certificate file for that URL.
  const acme::AcmeDirectoryChoice directory = acme::choose_acme_directory(acme.staging, test_directory);
  const std::string directory_url = directory.url;
  if (test_directory) {
    // The second choice, made without the test value, names the directory that is being replaced.
    MORVI_LOG_WARN(log_target::kTls, "ACME: {} is set (test only): using the ACME directory {} instead of {}",
                   acme::kTestAcmeDirectoryEnv, *test_directory,
                   acme::choose_acme_directory(acme.staging, std::nullopt).url);
  }
  if (test_ca_file) {
    MORVI_LOG_WARN(log_target::kTls, "ACME: {} is set (test only): also trusting {} for the ACME server's HTTPS",
                   acme::kTestAcmeCaFileEnv, *test_ca_file);
  }
  auto expiry = std::make_shared<tls::CertExpiry>();
  // Filled while contacts is still whole: the account file is named from it, and it is moved into
  // client_config below.
  acme::AcmeCacheHints hints{
      .cert_file = acme_cert_file(acme, directory_url),
      .account_file = in_acme_cache(acme, acme::acme_cache_file_name("account", contacts, "der", directory_url)),
      .lets_encrypt_production = directory.lets_encrypt_production(),
  };
  const std::chrono::seconds not_before = acme.staging ? std::chrono::seconds(0) : kAcmeProductionNotBefore;

  // 5-7. What the operator should know before the first handshake.
  log_acme_directory_advice(directory, acme.domains, acme.cache_dir, cert_cached);

  // 8. The ACME client and its resolver.
  auto cache = std::make_shared<acme::DiskAcmeCache>(acme.cache_dir, expiry, std::move(blocking));
  acme::AcmeClientConfig client_config{acme.domains, std::move(contacts), directory_url, test_ca_file};
  auto state = acme::AcmeState::create(std::move(client_config), std::move(cache));
  if (!state) return fail(std::move(state).error());
  // Taken before state is moved into the ACME task. Both configurations below share this resolver.
  std::shared_ptr<acme::AcmeCertResolver> resolver = (*state)->resolver();

  // 9-10. The validation configuration, and the main one that hands it "acme-tls/1" hellos.
  auto challenge = tls::build_acme_challenge_config(resolver, contexts);
  if (!challenge) return fail(std::move(challenge).error());
  acme::serve_acme_validation(**challenge, resolver);
  // Last use of contexts, so it is moved here, after being copied for the validation
  // configuration. Only the main configuration gets the ticket keys.
  auto main_config = tls::build_tls_server_config(resolver, std::move(ticketer), std::move(contexts));
  if (!main_config) return fail(std::move(main_config).error());
  // Needs both configurations built. Without it, validation hellos would stay with the main
  // configuration.
  tls::route_acme_validation_hellos(**main_config, *challenge);

  // 11-14. The long-lived tasks.
  tls::spawn_expiry_task(executor, expiry);
  // The ACME task owns the client state from here on. Like the expiry task, it starts only after
  // both configurations are built, so a failed build above leaves neither running.
  acme::spawn_acme_task(executor, std::move(*state), not_before, expiry, std::move(hints));
  MORVI_LOG_INFO(log_target::kTls, "ACME: resumption tickets {}", tickets ? "on" : "off");
  tls::install_sighup_reload(executor, nullptr);

  return make_handle(std::move(*main_config), std::move(*challenge), handshake_timeout);
}

// Arguments are taken by value because this coroutine suspends while the cache directory is
// prepared, and its frame must own what it uses afterwards.
asio::awaitable<Out> setup_acme(config::AcmeConfig acme, std::uint16_t bind_port, std::shared_ptr<tls::TicketKeys> ticketer,
                                std::shared_ptr<const tls::LibraryContexts> contexts,
                                std::chrono::seconds handshake_timeout, net::BlockingPost blocking) {
  // 1. The port TLS-ALPN-01 is validated on.
  if (bind_port != kAcmeValidationPort) {
    // Only a warning: listening on 8443 with public 443 forwarded to it can still pass validation.
    MORVI_LOG_WARN(log_target::kTls,
                   "ACME: listening on port {}, but Let's Encrypt validates TLS-ALPN-01 on port 443 only. Make sure "
                   "public :443 is forwarded to this listener without TLS termination in between.",
                   bind_port);
  }

  // 2. Settings and contacts.
  if (auto valid = config::validate_acme_config(acme); !valid) co_return Out(fail(std::move(valid).error()));
  auto contacts = config::normalize_acme_contacts(acme.contacts);
  if (!contacts) co_return Out(fail(std::move(contacts).error()));

  // 3. The cache directory, on the blocking pool (it may create directories and chmod files),
  // and whether it holds a certificate the client will deploy (a file read and parsed).
  const std::string directory_url =
      acme::choose_acme_directory(acme.staging, env_value(acme::kTestAcmeDirectoryEnv)).url;
  // Runs on the blocking pool, so it captures copies of both names. The directory is made ready
  // before the certificate file is read. A missing or damaged certificate is the value false, not
  // an error, so a first start goes on to issuance; a directory that cannot be prepared ends
  // set-up.
  auto prepare = [dir = acme.cache_dir, cert_file = acme_cert_file(acme, directory_url)]() -> Result<bool> {
    if (auto ready = acme::prepare_acme_cache_dir(dir); !ready) return fail(std::move(ready).error());
    return holds_usable_certificate(cert_file);
  };
  std::string job_failure = "ACME cache directory task failed";
  auto prepared = co_await net::run_blocking_job(blocking, std::move(prepare), std::move(job_failure));
  if (!prepared) co_return Out(fail(std::move(prepared).error()));

  auto executor = co_await asio::this_coro::executor;
  co_return finish_acme_setup(executor, acme, std::move(*contacts), std::move(ticketer), std::move(contexts),
                              handshake_timeout, std::move(blocking), *prepared);
}

}  // namespace

bool session_tickets_enabled(const config::ServerConfig& config) {
  // The table is tested first, since without one there is no session_tickets to read.
  return !config.tls.has_value() || config.tls->session_tickets;
}

// With a certificate cached, the lines end after the directory and, for staging, the trust
// warning. Otherwise the handshake warning follows, and for production the one about failed
// validations.
void log_acme_directory_advice(const acme::AcmeDirectoryChoice& directory, const std::vector<std::string>& domains,
                               const std::string& cache_dir, bool cert_cached) {
  const std::string domain_list = acme_domain_list_text(domains);
  MORVI_LOG_INFO(log_target::kTls, "ACME: {}, domains {}, cache {}", directory.description(), domain_list, cache_dir);
  if (directory.kind == acme::AcmeDirectoryChoice::Kind::LetsEncryptStaging) {
    MORVI_LOG_WARN(log_target::kTls,
                   "ACME: staging certificates are NOT trusted by clients; switch staging off once issuance works");
  }
  if (cert_cached) return;
  MORVI_LOG_WARN(log_target::kTls,
                 "ACME: no certificate cached yet. TLS handshakes will FAIL until {} issues one (usually under a "
                 "minute). Issuance needs public DNS for {} pointing here and port 443 reaching this listener "
                 "directly.",
                 directory.issuer(), domain_list);
  if (directory.lets_encrypt_production()) {
    MORVI_LOG_WARN(log_target::kTls,
                   "ACME: first production issuance. Let's Encrypt allows only 5 failed validations per host name "
                   "per hour; set `staging = true` first if this host has not been tested.");
  }
}

// An empty list gives "[]". Names go between the quotes as they are, with nothing escaped.
std::string acme_domain_list_text(const std::vector<std::string>& domains) {
  std::string out = "[";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += domains[i];
    out += '"';
  }
  out += ']';
  return out;
}

asio::awaitable<Out> setup_tls(const config::ServerConfig& config, net::BlockingPost blocking,
                               std::shared_ptr<tls::LibraryContexts> contexts) {
  // Asking for the executor does not suspend, so the caller's config can still be read below.
  const auto executor = co_await asio::this_coro::executor;
  const std::chrono::seconds handshake_timeout(config.tls_handshake_timeout_secs);

  auto mode = config::validate_tls_settings(config);
  if (!mode) co_return Out(fail(std::move(mode).error()));

  // Plaintext leaves before any provider or ticket key is set up. The SIGHUP task is still
  // installed, because that signal's default action would end the process.
  if (std::holds_alternative<config::TlsMode::NoTls>(mode->value)) {
    tls::install_sighup_reload(executor, nullptr);
    co_return Out(TlsAcceptorHandle());
  }

  // The hybrid group must be known before the first SSL_CTX exists.
  if (auto installed = kem::install_x25519_mlkem768_provider(); !installed) {
    co_return Out(fail(std::move(installed).error().context("failed to configure TLS 1.3")));
  }

  // Without contexts this step is skipped. With them, providers are loaded after the install above
  // and before either mode builds a configuration.
  if (contexts) {
    if (auto loaded = contexts->load_providers(); !loaded) {
      co_return Out(fail(std::move(loaded).error().context("failed to configure TLS 1.3")));
    }
  }

  // Left null when tickets are off; both modes read that null as "off" for their log line and pass
  // it on to build_tls_server_config.
  std::shared_ptr<tls::TicketKeys> ticketer;
  if (session_tickets_enabled(config)) {
    auto made = tls::TicketKeys::create();
    if (!made) co_return Out(fail(std::move(made).error()));
    ticketer = std::move(*made);
  }

  if (const auto* paths = std::get_if<config::TlsMode::Static>(&mode->value)) {
    co_return setup_static(executor, *paths, std::move(ticketer), std::move(contexts), handshake_timeout);
  }
  // Everything setup_acme needs of `config` is copied before its first suspension.
  auto acme = std::get<config::TlsMode::Acme>(std::move(mode->value)).config;
  // The port is read from config while the arguments are evaluated, before setup_acme can suspend,
  // and nothing after this touches config.
  auto result = co_await setup_acme(std::move(acme), config.bind_addr.port(), std::move(ticketer),
                                    std::move(contexts), handshake_timeout, std::move(blocking));
  co_return result;
}

}  // namespace morvi::app
