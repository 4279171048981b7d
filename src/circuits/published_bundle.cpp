#include "circuits/published_bundle.hpp"

#include "base/hex.hpp"
#include "protocol/kem_pk.hpp"

namespace morvi::circuits {

std::optional<AskerBundle> published_bundle_of(sessions::ClientsMap& clients, const ClientId& client) {
  return clients
      .with(client,
            [](sessions::ClientHandle& h) -> std::optional<AskerBundle> {
              if (!h.identity || !h.key_bundle) return std::nullopt;
              const protocol::KeyBundle& text = *h.key_bundle;
              const auto kem_pk = protocol::decode_kem_pk(text.kem_pk);
              const auto identity_key = from_hex(text.identity_key);
              const auto agreement_key = from_hex(text.identity_agreement_key);
              const auto signature = from_hex(text.bundle_signature);
              if (!kem_pk || !identity_key || !agreement_key || !signature) return std::nullopt;
              std::optional<core::KeyBundleBytes> decoded =
                  core::key_bundle_from_parts(*identity_key, *agreement_key, *kem_pk, *signature);
              if (!decoded || decoded->identity_key != *h.identity) return std::nullopt;
              if (!h.published_bundle) {
                h.published_bundle = std::make_shared<const PublishedBundle>(std::move(*decoded));
              }
              return AskerBundle{h.published_bundle, *h.identity, h.source};
            })
      .value_or(std::nullopt);
}

}  // namespace morvi::circuits
