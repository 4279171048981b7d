/*
 * Copies a connection's key bundle, identity and source from its record under one shared access,
 * so the three agree.
 */
#include "circuits/published_bundle.hpp"


namespace morvi::circuits {

std::optional<AskerBundle> published_bundle_of(sessions::ClientsMap& clients, const ClientId& client) {
  return clients
      .with_shared(client,
                   [](const sessions::ClientHandle& h) -> std::optional<AskerBundle> {
                     // The presence tests come first because the key comparison dereferences both;
                     // a bundle under another identity counts as none.
                     if (!h.identity || !h.published_bundle || h.published_bundle->identity_key != *h.identity) {
                       return std::nullopt;
                     }
                     return AskerBundle{h.published_bundle, *h.identity, h.source};
                   })
      .value_or(std::nullopt);
}

}  // namespace morvi::circuits
