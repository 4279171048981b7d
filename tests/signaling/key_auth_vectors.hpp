#pragma once
// Reads tests/data/signaling/key_auth_vectors.txt ("name value" per line), made with the
// `cryptography` package by make_key_auth_vectors.py.

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "base/hex.hpp"
#include "protocol/client_payloads.hpp"
#include "signaling/key_auth.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::signaling::testing {

inline const std::map<std::string, std::string>& key_auth_vectors() {
  static const auto values = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(MORVI_TEST_DATA) + "/signaling/key_auth_vectors.txt");
    if (!in) throw std::runtime_error("cannot open key_auth_vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto space = line.find(' ');
      out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
  }();
  return values;
}

inline const std::string& vec(const std::string& name) {
  auto it = key_auth_vectors().find(name);
  if (it == key_auth_vectors().end()) throw std::runtime_error("no vector " + name);
  return it->second;
}

template <std::size_t N>
ByteArray<N> vec_array(const std::string& name) {
  return *from_hex_fixed<N>(vec(name));
}

// The publish payload of identity `who` ("alice", "bob", "badkem") with proof `proof`.
inline protocol::PublishKeyBundlePayload publish_of(const std::string& who, const std::string& proof) {
  protocol::PublishKeyBundlePayload p;
  p.key_bundle.identity_key = vec(who + ".identity_key");
  p.key_bundle.identity_agreement_key = vec(who + ".agreement_key");
  p.key_bundle.kem_pk = vec(who + ".kem_pk_b64");
  p.key_bundle.bundle_signature = vec(who + ".bundle_signature");
  p.conn_signature = vec(who + ".proof." + proof);
  return p;
}

// A connection that said hello with version 3 and holds challenge `challenge` over binding
// `binding` (names of vectors).
inline PublishAuthState hello_state(const std::string& challenge = "challenge.a",
                                    const std::string& binding = "binding.x") {
  PublishAuthState state;
  state.protocol_version = 3;
  state.challenge = vec_array<32>(challenge);
  state.binding = vec_array<32>(binding);
  return state;
}

}  // namespace morvi::signaling::testing
