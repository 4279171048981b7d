#pragma once
// The one-shot commands that do one job and end the process instead of serving. Each
// returns the exact text for standard output, or the error `main` prints (status 1). They
// run after the configuration is loaded and overridden and relay_identity_path is filled in.

#include <string>

#include "base/result.hpp"
#include "config/cli.hpp"
#include "config/server_config.hpp"

namespace morvi::app {

// Which command the command line asked for, in dispatch order.
enum class OneShot { None, RenderDecoy, PrintInvite, InitRelayIdentity, PrintRelayPin, RotateRelayIdentity };
OneShot requested_one_shot(const config::Cli& cli);

// `relay_command` in the functions below is how hints show a command of this relay
// (relay_command in startup_steps.hpp).

// "{pin} (version {n})\n" for the three identity commands.
Result<std::string> run_identity_command(OneShot command, const config::ServerConfig& config,
                                         std::string_view relay_command);

// The invite block: header line, link, QR code and two lines of advice. `terminal` says
// whether standard output is a terminal (colours, no inversion).
Result<std::string> print_invite_text(const config::ServerConfig& config, bool terminal,
                                      std::string_view relay_command);

// Renders the decoy site into the directory named by --render-decoy.
Result<std::string> render_decoy_command(const config::ServerConfig& config, const config::Cli& cli,
                                         std::string_view relay_command);

// The error of a command whose `output` could not be written to standard output (`cause`:
// why). Commands that changed something say what was done, with the line they meant to
// print: "the relay identity was rotated to {pin} (version {n}), but that line could not be
// written to standard output"; --init-relay-identity says "created", --render-decoy "the decoy
// site was written ({line}), ..."; the read-only commands "cannot write the result to standard
// output".
Error unwritten_result_error(OneShot command, std::string_view output, Error cause);

}  // namespace morvi::app
