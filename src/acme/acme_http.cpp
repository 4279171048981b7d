/*
 * Sends one HTTPS request per call and returns the status, the body and the few headers the ACME
 * protocol needs. create() prepares a TLS context once, with version, groups and trust store;
 * request() then parses the URL, resolves, connects, shakes hands, writes and reads on a
 * connection of its own. The context is the only state that requests share. Each stage stops the
 * call at its first failure, with an error that names the stage and the server. An HTTP error
 * status is not such a failure.
 */
#include "acme/acme_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>

#include <openssl/ssl.h>

#include "acme/acme_trust_store.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::acme {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// Failures arrive as error codes beside the result instead of as exceptions, so each stage can add
// its own name and the server's.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr const char* kClientGroups = "X25519:P-256:P-384";
constexpr const char* kUserAgent = "morvi-server/2.0.0";

struct Url {
  std::string host;
  std::string port;
  std::string target;

  // The host as a URL writes it: an IPv6 literal in brackets.
  std::string url_host() const { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }
  // "host:port", for the failures of each stage: the host alone does not say which server was
  // tried.
  std::string authority() const { return url_host() + ":" + port; }
};

Result<Url> parse_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return fail(Error("not an https URL: " + std::string(url)));
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  out.port = "443";
  if (authority.empty()) return fail(Error("URL without a host: " + std::string(url)));
  // A bracketed host is handled apart because its own colons would be taken for the port separator
  // below.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error("bad IPv6 host in URL: " + std::string(url)));
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty() || out.port.empty()) return fail(Error("URL without a host: " + std::string(url)));
  return out;
}

Error net_error(std::string_view stage, const boost::system::error_code& ec) {
  return Error(std::string(stage) + ": " + ec.message());
}

}  // namespace

struct AcmeHttpClient::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

AcmeHttpClient::AcmeHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
AcmeHttpClient::~AcmeHttpClient() = default;

Result<std::shared_ptr<AcmeHttpClient>> AcmeHttpClient::create(const std::optional<std::string>& extra_ca_file) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->ctx.native_handle();
  // These OpenSSL setters return 1 on success. If one fails, no client is created, rather than one
  // running with the library's default settings.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, tls::kCipherSuites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kClientGroups) != 1) {
    return fail(Error("ACME HTTPS client: cannot configure TLS 1.3"));
  }
  // Built once for the client's life: every request's handshake verifies against it.
  auto store = make_acme_trust_store(extra_ca_file);
  if (!store) return fail(std::move(store).error());
  // The context takes over the store's reference, hence release(): if the smart pointer kept it,
  // the store would be freed twice.
  SSL_CTX_set_cert_store(ctx, store->release());
  // An OpenSSL client does not verify by default; without this line a handshake would succeed with
  // a certificate the store rejects.
  impl->ctx.set_verify_mode(asio::ssl::verify_peer);
  return std::shared_ptr<AcmeHttpClient>(new AcmeHttpClient(std::move(impl)));
}

// The arguments are taken by value because the coroutine starts only when awaited and suspends
// many times; references to a caller's temporaries could dangle by then.
asio::awaitable<Result<AcmeHttpResponse>> AcmeHttpClient::request(std::string method, std::string url,
                                                                  std::string body, std::string content_type) {
  using Out = Result<AcmeHttpResponse>;
  auto parsed = parse_https_url(url);
  if (!parsed) co_return Out(fail(std::move(parsed).error()));
  const Url& where = *parsed;
  auto executor = co_await asio::this_coro::executor;

  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(where.host, where.port, kAwait);
  const std::string authority = where.authority();
  if (resolve_ec) co_return Out(fail(net_error("resolving " + authority, resolve_ec)));

  beast::ssl_stream<beast::tcp_stream> stream(executor, impl_->ctx);
  SSL* ssl = stream.native_handle();
  // SNI and the name the certificate must carry (IP literals are checked as addresses).
  boost::system::error_code ip_ec;
  // The parsed address is not used; only the error code matters, telling a DNS name from an IP
  // literal.
  asio::ip::make_address(where.host, ip_ec);
  if (ip_ec) {
    // The names must be set before the handshake. SNI allows DNS names only, so the literal branch
    // sends none and checks the certificate's IP entries instead.
    SSL_set_tlsext_host_name(ssl, where.host.c_str());
    SSL_set1_host(ssl, where.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), where.host.c_str());
  }

  // One deadline covers connecting and the handshake together; it is started afresh below for
  // writing and reading.
  beast::get_lowest_layer(stream).expires_after(kAcmeHttpTimeout);
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kAwait);
  if (connect_ec) co_return Out(fail(net_error("connecting to " + authority, connect_ec)));
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (handshake_ec) {
    std::string text = "TLS handshake with " + authority + ": " + handshake_ec.message();
    // "certificate verify failed" alone does not say why; the verification's own reason does.
    if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) {
      text += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    co_return Out(fail(Error(std::move(text))));
  }

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(where.target);
  req.version(11);
  // The server builds the URLs it hands back from Host, so a port other than 443 must be in it.
  std::string host_header = where.url_host();
  // The default port is left out: "example.org" stays bare, while "::1" on port 8443 becomes
  // "[::1]:8443".
  if (where.port != "443") host_header += ":" + where.port;
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, kUserAgent);
  // The stream is dropped after one response, so the server is told not to keep the connection
  // open.
  req.set(http::field::connection, "close");
  if (!body.empty()) {
    req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
  }
  // Must come after the body is set, because it derives Content-Length from it.
  req.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kAcmeHttpTimeout);
  auto [write_ec, written] = co_await http::async_write(stream, req, kAwait);
  if (write_ec) co_return Out(fail(net_error("sending to " + authority, write_ec)));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over the limit makes the read below fail, so an oversized answer is an error and never
  // a truncated body.
  parser.body_limit(kAcmeMaxResponseBytes);
  parser.header_limit(64 * 1024);
  // A HEAD answer may state a Content-Length but carries no body; without skip the parser would
  // wait for bytes that never come. This is why method is copied into the request above and not
  // moved.
  if (method == "HEAD") parser.skip(true);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (read_ec) co_return Out(fail(net_error("reading from " + authority, read_ec)));
  // The server's close_notify is not awaited: the response is complete by its length.
  beast::get_lowest_layer(stream).close();

  auto& res = parser.get();
  AcmeHttpResponse out;
  // Any status counts as a completed request; judging 4xx and 5xx is left to the caller.
  out.status = res.result_int();
  out.body = std::move(res.body());
  out.content_type = std::string(res[http::field::content_type]);
  out.replay_nonce = std::string(res["Replay-Nonce"]);
  out.location = std::string(res[http::field::location]);
  // Retry-After stays unset when absent, whereas the other headers read as empty strings.
  if (auto it = res.find(http::field::retry_after); it != res.end()) out.retry_after = std::string(it->value());
  co_return Out(std::move(out));
}

}  // namespace morvi::acme
