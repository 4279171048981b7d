#pragma once
// The canonical form of a public host name, shared by the decoy seed, the decoy host and the
// invite so that "Relay.Example.COM." and "relay.example.com" name the same relay.

#include <string>
#include <string_view>

namespace morvi::decoy {

// Trims Unicode white space at both ends, lower-cases ASCII letters (other characters
// unchanged) and removes every trailing "."; the result may be empty. No failure.
std::string normalize_host(std::string_view host);

}  // namespace morvi::decoy
