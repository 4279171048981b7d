#include "app/one_shot_commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/build_server_state.hpp"
#include "core/invite.hpp"
#include "decoy/normalize_host.hpp"
#include "decoy/rendered_files.hpp"
#include "decoy/site_generator.hpp"
#include "identity/decoy_seed.hpp"
#include "identity/invite_endpoint.hpp"
#include "identity/qr_code.hpp"
#include "identity/qr_text.hpp"
#include "identity/relay_identity_commands.hpp"
#include "identity/relay_identity_files.hpp"

namespace morvi::app {

namespace {

constexpr std::string_view kTemplatePlaceholder = "CHANGE-ME";

// relay_identity_path is filled in by start-up before any command runs.
std::filesystem::path seed_path_of(const config::ServerConfig& config) {
  return std::filesystem::path(config.relay_identity_path.value_or(""));
}

}  // namespace

OneShot requested_one_shot(const config::Cli& cli) {
  if (cli.render_decoy) return OneShot::RenderDecoy;
  if (cli.print_invite) return OneShot::PrintInvite;
  if (cli.init_relay_identity) return OneShot::InitRelayIdentity;
  if (cli.print_relay_pin) return OneShot::PrintRelayPin;
  if (cli.rotate_relay_identity) return OneShot::RotateRelayIdentity;
  return OneShot::None;
}

Result<std::string> run_identity_command(OneShot command, const config::ServerConfig& config,
                                         std::string_view relay_command) {
  const std::filesystem::path path = seed_path_of(config);
  Result<identity::PinAndVersion> outcome = [&]() -> Result<identity::PinAndVersion> {
    switch (command) {
      case OneShot::InitRelayIdentity: return identity::init_relay_identity(path);
      case OneShot::RotateRelayIdentity: return identity::rotate_relay_identity(path, relay_command);
      default: return identity::load_relay_identity(path, relay_command);
    }
  }();
  if (!outcome) return fail(std::move(outcome).error());
  return fmt::format("{} (version {})\n", outcome->pin, outcome->version);
}

Result<std::string> print_invite_text(const config::ServerConfig& config, bool terminal,
                                      std::string_view relay_command) {
  auto identity = identity::load_relay_identity(seed_path_of(config), relay_command);
  if (!identity) return fail(std::move(identity).error());
  auto endpoint = identity::invite_endpoint(config);
  if (!endpoint) return fail(std::move(endpoint).error());
  if (config.websocket_path.find(kTemplatePlaceholder) != std::string::npos) {
    return fail(Error("websocket_path still holds the template placeholder: set it first (see the config template)"));
  }
  // A path that start-up refuses (an empty one, say) would give an invite to a relay that
  // never runs with it.
  MORVI_TRY(check_websocket_path(config.websocket_path));
  const std::string relay_url = fmt::format("wss://{}{}", *endpoint, config.websocket_path);
  auto link = core::build_invite_link(relay_url, identity->pin);
  if (!link) {
    return fail(Error(fmt::format("cannot make an invite: {} (check [server.decoy] host and [server] websocket_path)",
                                  core::invite_error_text(link.error()))));
  }
  auto qr = identity::encode_qr(*link);
  if (!qr) return fail(std::move(qr).error());
  const std::string qr_text = identity::render_qr_text(qr->code, terminal);
  auto header_endpoint = identity::invite_endpoint(config);
  if (!header_endpoint) return fail(std::move(header_endpoint).error());
  return fmt::format(
      "Invite for the Morvi relay at {}\n\n{}\n\n{}\nAnyone with this invite can reach your relay. They can't read "
      "messages.\nIn Morvi: Connect > Scan relay invite, or Paste invite with the link above.\n",
      *header_endpoint, *link, qr_text);
}

Result<std::string> render_decoy_command(const config::ServerConfig& config, const config::Cli& cli,
                                         std::string_view relay_command) {
  // 1. The host: the first source given wins, even when it normalises to nothing.
  std::optional<std::string> raw = cli.host;
  if (!raw) raw = config.decoy.host;
  if (!raw && !config.acme.domains.empty()) raw = config.acme.domains.front();
  std::optional<std::string> host;
  if (raw) {
    std::string normalised = decoy::normalize_host(*raw);
    if (!normalised.empty()) host = std::move(normalised);
  }
  // 2-4. The key must exist; this command never creates one.
  const std::filesystem::path seed_path = seed_path_of(config);
  struct stat st {};
  if (::stat(seed_path.c_str(), &st) != 0) return fail(Error(identity::missing_relay_key_message(seed_path, relay_command)));
  ByteArray<32> seed{};
  {
    auto identity = identity::read_relay_identity(seed_path);
    if (!identity) return fail(std::move(identity).error());
    seed = identity::derive_decoy_seed(*identity, host);
  }
  // 5-8.
  const decoy::DecoySite site = decoy::render_decoy_site(seed);
  seed.fill(0);
  const std::filesystem::path& directory = *cli.render_decoy;
  Status written = decoy::write_decoy_site_to_directory(directory, site);
  if (!written) return fail(decoy::render_decoy_error(written.error()));
  return fmt::format("wrote a {} decoy site for {} into {}\n", decoy::kind_name(site.kind),
                     host ? *host : std::string("this relay (no host name)"), directory.string());
}

Error unwritten_result_error(OneShot command, std::string_view output, Error cause) {
  std::string_view line = output;
  if (line.ends_with('\n')) line.remove_suffix(1);
  constexpr std::string_view kUnwritten = "but that line could not be written to standard output";
  switch (command) {
    case OneShot::InitRelayIdentity:
      return Error(fmt::format("the relay identity was created as {}, {}", line, kUnwritten), std::move(cause));
    case OneShot::RotateRelayIdentity:
      return Error(fmt::format("the relay identity was rotated to {}, {}", line, kUnwritten), std::move(cause));
    case OneShot::RenderDecoy:
      return Error(fmt::format("the decoy site was written ({}), {}", line, kUnwritten), std::move(cause));
    default:
      return Error("cannot write the result to standard output", std::move(cause));
  }
}

}  // namespace morvi::app
