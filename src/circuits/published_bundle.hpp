#pragma once
// published_bundle_of: a connection's accepted key bundle in decoded form, built once per
// accepted bundle and then shared by reference with every pending ask and pair that copies it.

#include <memory>
#include <optional>

#include "circuits/circuit_model.hpp"
#include "sessions/client_handle.hpp"

namespace morvi::circuits {

struct AskerBundle {
  std::shared_ptr<const PublishedBundle> bundle;
  sessions::IdentityKey identity{};
  SourceKey source;
};

// Takes the record for writing. None when the connection is not registered, has no identity
// or no accepted bundle, when a part of the stored bundle does not decode, or when its
// identity key differs from the connection's identity; the stored text is decoded every
// time, so a cached bundle is returned only while the text still agrees with it.
std::optional<AskerBundle> published_bundle_of(sessions::ClientsMap& clients, const ClientId& client);

}  // namespace morvi::circuits
