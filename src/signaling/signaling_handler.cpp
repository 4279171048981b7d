/*
 * Checks each incoming signaling message and dispatches it by its type string. The handshake runs
 * through the client's record: hello stores a challenge there, a publish must prove itself against
 * it, and an accepted publish replaces it with a new one. Code that needs the record works inside
 * a `with` or `with_shared` callback and copies out what it needs, such as the outbound sender;
 * the sends follow once the callback has returned. Publishes of one identity are serialised by
 * that identity's lock, which is released before stored items are delivered.
 */
#include "signaling/signaling_handler.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "circuits/pair_locks.hpp"
#include "core/unix_time.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/log_tags.hpp"
#include "signaling/offline_delivery.hpp"
#include "signaling/payload_validation.hpp"
#include "signaling/replies.hpp"

namespace morvi::signaling {
namespace {

using protocol::ErrorCode;
using Outcome = Result<void, Error>;

constexpr std::string_view kInvalidTimestamp = "Invalid timestamp";

protocol::WsMessage encode_signaling(const protocol::SignalingMessage& message) {
  return protocol::UnifiedFrame{message}.encode();
}

// The hello/publish bucket: true when the message may go on. An empty bucket closes the
// connection; an unregistered connection drops the message.
bool take_auth_token(SignalingContext& ctx, const ClientId& client) {
  const auto now = std::chrono::steady_clock::now();
  // Set only when the bucket is empty, so it serves both as the refusal flag and as the way to
  // carry the sender out of the callback. The error and the Close are then queued with the entry
  // released.
  std::optional<sessions::OutboundSender> refused_sender;
  const std::optional<bool> took = ctx.clients.with(client, [&](sessions::ClientHandle& h) {
    if (h.auth_bucket.try_take(now)) return true;
    h.closing = true;
    // Drops the challenge along with the connection, so that no later publish can be checked
    // against it.
    h.challenge.reset();
    refused_sender = h.outbound;
    return false;
  });
  if (refused_sender) {
    metrics::record_rejection("auth_rate");
    MORVI_LOG_DEBUG(log_target::kSignaling, "Too many hello/publish messages; closing the connection");
    send_then_close(*refused_sender,
                    encode_signaling(error_message(ErrorCode::RateLimited, "too many hello or publish messages")));
  }
  // `took` is empty when the client has no record, so the result is true only when a token was
  // really taken.
  return took.value_or(false);
}

std::optional<std::vector<std::uint32_t>> hello_supported_versions(
    const protocol::PayloadResult<protocol::HelloPayload>& hello) {
  // A payload that does not parse gives nullopt, which handle_hello treats just like a hello
  // without the right version.
  if (!hello) return std::nullopt;
  return hello->supported_versions;
}

boost::asio::awaitable<Outcome> handle_hello(SignalingContext& ctx, const ClientId& client,
                                             const protocol::SignalingMessage& message) {
  const auto versions = hello_supported_versions(protocol::HelloPayload::from_payload_data(message.payload.data));
  // Membership is enough: the order of the list and further versions in it do not matter, and an
  // empty list is refused.
  if (!versions || std::find(versions->begin(), versions->end(), kProtocolVersion) == versions->end()) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Hello without protocol v3; closing");
    auto sender = ctx.clients.with(client, [](sessions::ClientHandle& h) {
      h.closing = true;
      return h.outbound;
    });
    if (sender) {
      send_then_close(*sender, encode_signaling(error_message(ErrorCode::VersionMismatch, "client too old; update Morvi")));
    }
    co_return Outcome{};
  }
  const ByteArray<32> challenge = new_challenge();
  // The challenge is stored before the reply is queued, so a client that publishes at once meets a
  // record that already holds it. A repeated hello overwrites the earlier challenge, and only the
  // latest one counts. If the client has left meanwhile, a default binding is signed, but the send
  // below then finds no record and queues nothing.
  const ByteArray<32> binding = ctx.clients
                                    .with(client,
                                          [&](sessions::ClientHandle& h) {
                                            h.protocol_version = kProtocolVersion;
                                            h.challenge = challenge;
                                            return h.binding;
                                          })
                                    .value_or(ByteArray<32>{});
  protocol::RelayIdentityInfo info = ctx.sign_hello(binding, challenge);
  co_return send_signaling_to_client(ctx.clients, client, hello_response_message(challenge, ctx.ttl_secs, std::move(info)));
}

// Ends every accepted publish, whether or not anything was delivered: the last answer to the
// publish, queued after every delivered item.
void send_publish_done(SignalingContext& ctx, const ClientId& client) {
  auto sender = ctx.clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.outbound; });
  // A refused send is ignored: by now the publish is recorded and answered, and there is nothing
  // to undo.
  if (sender) (void)sessions::try_send_own_frame(*sender->outbox, publish_done_frame());
}

// The accepted publish: under the identity's lock the record, the reply, the index entry and
// the taking of stored items; then, without the lock, their delivery and the closing message.
boost::asio::awaitable<Outcome> accept_publish(SignalingContext& ctx, const ClientId& client,
                                               core::KeyBundleBytes bundle) {
  const IdentityTag tag = sessions::id_tag(bundle.identity_key);
  std::optional<PendingDelivery> pending;
  {
    // Serialises the publish, the index update and the taking of stored items with the
    // salvage, hand-over and first-ask flush of the same identity.
    auto identity_lock = co_await circuits::lock_identity(tag.bytes);
    const ByteArray<32> next_challenge = new_challenge();
    // The new challenge is in the record before the reply that carries it is queued, so the next
    // publish is checked against the value the client is about to receive. The identity and the
    // published flag change in the same callback, so no reader of the entry sees one without the
    // other.
    ctx.clients.with(client, [&](sessions::ClientHandle& h) {
      h.challenge = next_challenge;
      // A shared, const copy: whoever holds it can go on reading the bundle after the record has
      // been given another one.
      h.published_bundle = std::make_shared<const core::KeyBundleBytes>(bundle);
      h.identity = bundle.identity_key;
      h.published = true;
    });
    auto replied = send_signaling_to_client(ctx.clients, client, publish_response_message(new_uuid_v4(), next_challenge));
    // Leaving here skips the index entry and the taking of stored items, so nothing is taken out
    // of the store for a connection that could not even be sent its reply. The early return also
    // releases the identity lock.
    if (!replied) co_return replied;
    index_published_identity(ctx, tag, client);
    MORVI_LOG_TRACE(log_target::kSignaling, "Client {} published its key bundle", sessions::log_tag_id(client));
    // The items are only collected here. Their delivery may wait for budget room, and doing that
    // inside this block would hold up every other user of the same identity's lock.
    pending = find_pending_for_identity(ctx.offline, tag);
  }
  if (pending) co_await deliver_offline_items(ctx, std::move(*pending), client);
  send_publish_done(ctx, client);
  co_return Outcome{};
}

// `publish` passed the payload validation, which parsed the payload and decoded its ML-KEM key.
boost::asio::awaitable<Outcome> handle_publish(SignalingContext& ctx, const ClientId& client,
                                               const ValidPublish& publish) {
  MORVI_LOG_TRACE(log_target::kSignaling, "Received PublishKeyBundle from {}", sessions::log_tag_id(client));
  // Copies the fields the proof needs in one callback, so they belong to the same moment and the
  // verification runs without holding the entry. The values are a snapshot: a later change to the
  // record does not reach them.
  const std::optional<PublishAuthState> auth = ctx.clients.with_shared(client, [](const sessions::ClientHandle& h) {
    return PublishAuthState{h.protocol_version, h.challenge, h.binding, h.identity};
  });
  // The record is gone, so there is nobody left to answer or to close.
  if (!auth) co_return Outcome{};
  auto verified = verify_publish_proof(*auth, publish.payload, publish.kem_pk);
  if (!verified) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Key authentication failed ({}); closing the connection",
                    key_auth_error_name(verified.error()));
    fail_key_auth(ctx.clients, client, key_auth_client_text(verified.error()));
    co_return Outcome{};
  }
  co_return co_await accept_publish(ctx, client, std::move(*verified));
}

}  // namespace

// The error goes first so that the client can read the reason before the Close. The Close is tried
// even when the error could not be queued.
void send_then_close(const sessions::OutboundSender& sender, protocol::WsMessage frame) {
  (void)sessions::try_send_own_frame(*sender.outbox, frame);
  (void)sessions::try_send_own_frame(*sender.outbox, websocket::ws_close());
}

void fail_key_auth(sessions::ClientsMap& clients, const ClientId& client, std::string_view text) {
  metrics::record_rejection("key_auth");
  // The flags change under the entry; the sends wait until it is released, since a refused
  // send cancels the connection and its callbacks may reach the map.
  auto sender = clients.with(client, [](sessions::ClientHandle& h) {
    h.closing = true;
    h.challenge.reset();
    return h.outbound;
  });
  if (sender) send_then_close(*sender, encode_signaling(error_message(ErrorCode::AuthenticationFailed, text)));
}

Result<void, Error> send_signaling_to_client(sessions::ClientsMap& clients, const ClientId& client,
                                             const protocol::SignalingMessage& message) {
  auto sender = clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.outbound; });
  if (!sender) return {};
  auto sent = sessions::try_send_own_frame(*sender->outbox, encode_signaling(message));
  if (!sent) return fail(Error(std::string(sessions::send_error_text(sent.error()))));
  return {};
}

void index_published_identity(SignalingContext& ctx, const IdentityTag& tag, const ClientId& client) {
  // Spares the index a write for a connection that has already gone. This check alone is not
  // enough, because the record can vanish right after it; the second check below covers that gap.
  if (!ctx.clients.contains(client)) return;
  ctx.identities.insert(tag, client);
  // The teardown may have run between the check and the insert: it removed the handle after
  // looking for an entry that did not name this connection yet.
  if (!ctx.clients.contains(client)) {
    // The entry is removed only while it still names this connection, so one written under the
    // same tag for another connection stays.
    ctx.identities.remove_if(tag, [&](const ClientId& named) { return named == client; });
  }
}

boost::asio::awaitable<Result<void, Error>> handle_signaling_text(SignalingContext& ctx, ClientId client,
                                                                  protocol::SignalingMessage message) {
  MORVI_LOG_TRACE(log_target::kSignaling, "Signaling message from {}", sessions::log_tag_id(client));
  // Comes before every other check, so a message outside the window costs no token and gets no
  // reply; the returned error is its only trace.
  if (!timestamp_in_window(core::unix_now(), message.timestamp)) {
    co_return fail(Error(std::string(kInvalidTimestamp)));
  }
  // A reference into `message`, which this coroutine holds by value. It stays valid across the
  // awaits below as long as `message` is not moved from.
  const std::string& type = message.type;
  // Both types draw on the same bucket, and the short circuit keeps other types from spending a
  // token. The token is taken before the payload is looked at, so malformed hellos and publishes
  // count too.
  if ((type == "hello" || type == "publish_key_bundle") && !take_auth_token(ctx, client)) {
    co_return Outcome{};
  }
  // Handled ahead of the general validation because a bad publish payload closes the connection,
  // while the other validated types get an error reply and stay connected. The precise reason goes
  // to the debug log, and the client gets a fixed text.
  if (type == "publish_key_bundle") {
    auto publish = validate_publish_payload(message.payload.data);
    if (!publish) {
      MORVI_LOG_DEBUG(log_target::kSignaling, "Rejected signaling message: {}", publish.error());
      fail_key_auth(ctx.clients, client, kKeyAuthFailedText);
      co_return Outcome{};
    }
    co_return co_await handle_publish(ctx, client, *publish);
  }
  // Types outside this set skip the check and go straight to the branches below. A refusal is sent
  // with the message's id, so the client can tell which request failed, and the connection stays
  // open.
  if (is_validated_type(type)) {
    if (auto refusal = validate_payload(type, message.payload.data)) {
      MORVI_LOG_DEBUG(log_target::kSignaling, "Rejected signaling message: {}", *refusal);
      co_return send_signaling_to_client(ctx.clients, client, error_reply(ErrorCode::InvalidMessage, *refusal, message.id));
    }
  }
  if (type == "ping") co_return send_signaling_to_client(ctx.clients, client, pong_message(core::unix_now()));
  if (type == "hello") co_return co_await handle_hello(ctx, client, message);
  if (type == "lookup_key_bundle") co_return send_signaling_to_client(ctx.clients, client, lookup_refusal_message());
  if (type == "relay_request") co_return send_signaling_to_client(ctx.clients, client, relay_response_message());
  // The answer is the same for every target: neither the clients map nor the identity index is
  // asked whether it is connected.
  if (type == "connection_request") {
    co_return send_signaling_to_client(ctx.clients, client,
                                       error_reply(ErrorCode::TargetOffline, "Target is offline", message.id));
  }
  if (type == "encrypted_message") {
    MORVI_LOG_DEBUG(log_target::kSignaling,
                    "Rejecting legacy encrypted_message: no recipient, refusing to broadcast. Use circuit relay instead.");
    co_return send_signaling_to_client(
        ctx.clients, client,
        error_reply(ErrorCode::InvalidMessage, "encrypted_message is not supported; send via circuit relay", message.id));
  }
  // Dropped on purpose and in silence; without this branch each one would reach the unknown-type
  // log line below.
  if (type == "debug_log") co_return Outcome{};
  MORVI_LOG_DEBUG(log_target::kSignaling, "Ignoring unknown signaling message type (no broadcast)");
  co_return Outcome{};
}

}  // namespace morvi::signaling
