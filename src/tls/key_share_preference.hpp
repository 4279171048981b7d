#pragma once
// Lets the server's group order decide which key share a TLS 1.3 handshake uses.
//
// OpenSSL 3.0 answers the first key share, in the client's order, whose group is in the
// connection's group list; the server's order only counts when no share fits and it asks
// again (HelloRetryRequest). A client that sends an X25519 share before a hybrid one would
// get X25519. Run from the ClientHello callback, this cuts the connection's list just after
// the group choose_key_share_group picks, so that share is the only one OpenSSL can take;
// the groups kept in front of it still tell the client what the server would rather have.
// Without a usable share the list stays whole, and OpenSSL's retry asks for the first
// group of the server's list that the client supports.

struct ssl_st;

namespace morvi::tls {

// False only when OpenSSL refused the shortened list; the handshake should then end.
bool apply_server_key_share_preference(ssl_st* ssl);

}  // namespace morvi::tls
