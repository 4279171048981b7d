#include "core/public_keys.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "base/panic.hpp"
#include "core/sodium_ready.hpp"

namespace morvi::core {
namespace {

// --- Edwards25519 arithmetic on public values ------------------------------------------
// libsodium offers no decoder that keeps mixed-order points (its point validation also
// demands the prime-order subgroup), so decoding and the cofactor test are done here with
// OpenSSL's big numbers. Only public keys pass through, so variable time is fine.

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn new_bn() {
  Bn bn(BN_new());
  if (!bn) panic("out of memory");
  return bn;
}

Bn bn_from_hex(const char* hex) {
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, hex) == 0) panic("bad big-number constant");
  return Bn(raw);
}

// Every BN_mod_* call below only fails on allocation failure.
void check(int ok) {
  if (ok != 1) panic("big-number arithmetic failed");
}

struct Curve {
  Bn p = bn_from_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
  Bn d = bn_from_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
  Bn sqrt_m1 = bn_from_hex("2B8324804FC1DF0B2B4D00993DFBD7A72F431806AD2FE478C4EE1B274A0EA0B0");
  Bn sqrt_exp = bn_from_hex("0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE");  // (p+3)/8
};

struct Point {
  Bn x = new_bn();
  Bn y = new_bn();
};

// RFC 8032 section 5.1.3.
std::optional<Point> decode_point(const Curve& c, BN_CTX* ctx, const ByteArray<32>& bytes) {
  ByteArray<32> y_bytes = bytes;
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  Point point;
  if (!BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), point.y.get())) panic("out of memory");
  if (BN_cmp(point.y.get(), c.p.get()) >= 0) return std::nullopt;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn y2 = new_bn(), u = new_bn(), v = new_bn(), x2 = new_bn(), check_sq = new_bn();
  check(BN_mod_sqr(y2.get(), point.y.get(), c.p.get(), ctx));
  check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx));
  check(BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx));
  check(BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx));
  // d y^2 + 1 is never zero: -1/d is not a square modulo p.
  if (!BN_mod_inverse(v.get(), v.get(), c.p.get(), ctx)) panic("big-number arithmetic failed");
  check(BN_mod_mul(x2.get(), u.get(), v.get(), c.p.get(), ctx));

  if (BN_is_zero(x2.get())) {
    if (x_odd) return std::nullopt;  // x = 0 has no negative encoding.
    BN_zero(point.x.get());
    return point;
  }

  // Candidate root x2^((p+3)/8); times sqrt(-1) when it squares to -x2; none otherwise.
  check(BN_mod_exp(point.x.get(), x2.get(), c.sqrt_exp.get(), c.p.get(), ctx));
  check(BN_mod_sqr(check_sq.get(), point.x.get(), c.p.get(), ctx));
  if (BN_cmp(check_sq.get(), x2.get()) != 0) {
    check(BN_mod_mul(point.x.get(), point.x.get(), c.sqrt_m1.get(), c.p.get(), ctx));
    check(BN_mod_sqr(check_sq.get(), point.x.get(), c.p.get(), ctx));
    if (BN_cmp(check_sq.get(), x2.get()) != 0) return std::nullopt;
  }
  if ((BN_is_odd(point.x.get()) != 0) != x_odd) {
    check(BN_sub(point.x.get(), c.p.get(), point.x.get()));
  }
  return point;
}

// Twisted Edwards doubling with the complete addition law (a = -1):
// x' = 2xy / (1 + d x^2 y^2), y' = (y^2 + x^2) / (1 - d x^2 y^2).
void double_point(const Curve& c, BN_CTX* ctx, Point& pt) {
  Bn xy = new_bn(), dxy2 = new_bn(), x2 = new_bn(), y2 = new_bn(), num = new_bn(), den = new_bn();
  check(BN_mod_mul(xy.get(), pt.x.get(), pt.y.get(), c.p.get(), ctx));
  check(BN_mod_sqr(dxy2.get(), xy.get(), c.p.get(), ctx));
  check(BN_mod_mul(dxy2.get(), dxy2.get(), c.d.get(), c.p.get(), ctx));
  check(BN_mod_sqr(x2.get(), pt.x.get(), c.p.get(), ctx));
  check(BN_mod_sqr(y2.get(), pt.y.get(), c.p.get(), ctx));

  check(BN_mod_add(num.get(), xy.get(), xy.get(), c.p.get(), ctx));
  check(BN_mod_add(den.get(), BN_value_one(), dxy2.get(), c.p.get(), ctx));
  if (!BN_mod_inverse(den.get(), den.get(), c.p.get(), ctx)) panic("big-number arithmetic failed");
  check(BN_mod_mul(pt.x.get(), num.get(), den.get(), c.p.get(), ctx));

  check(BN_mod_add(num.get(), y2.get(), x2.get(), c.p.get(), ctx));
  check(BN_mod_sub(den.get(), BN_value_one(), dxy2.get(), c.p.get(), ctx));
  if (!BN_mod_inverse(den.get(), den.get(), c.p.get(), ctx)) panic("big-number arithmetic failed");
  check(BN_mod_mul(pt.y.get(), num.get(), den.get(), c.p.get(), ctx));
}

// [8]P is the identity (0, 1) exactly when P lies in the small-order subgroup.
bool has_small_order(const Curve& c, BN_CTX* ctx, Point pt) {
  for (int i = 0; i < 3; ++i) double_point(c, ctx, pt);
  return BN_is_zero(pt.x.get()) && BN_is_one(pt.y.get());
}

constexpr std::size_t kMlKemPolyBytes = 1152;
constexpr unsigned kMlKemModulus = 3329;

}  // namespace

std::optional<Ed25519PublicKey> parse_ed25519_public_key(const ByteArray<kEd25519PublicKeyBytes>& bytes) {
  const Curve curve;
  BnCtx ctx(BN_CTX_new());
  if (!ctx) panic("out of memory");
  auto point = decode_point(curve, ctx.get(), bytes);
  if (!point || has_small_order(curve, ctx.get(), std::move(*point))) return std::nullopt;
  return Ed25519PublicKey{bytes};
}

bool check_x25519_public_key(const ByteArray<kX25519PublicKeyBytes>& key) {
  ensure_sodium_ready();
  ByteArray<crypto_scalarmult_SCALARBYTES> scalar{};
  scalar.fill(0x01);
  ByteArray<crypto_scalarmult_BYTES> shared{};
  // libsodium reports an all-zero result (and some low-order inputs it knows) as -1.
  const bool failed = crypto_scalarmult(shared.data(), scalar.data(), key.data()) != 0;
  const bool all_zero = std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; });
  return failed || all_zero;
}

bool check_ml_kem_public_key(ByteView key) {
  if (key.size() != kMlKemPublicKeyBytes) return true;
  for (std::size_t i = 0; i < kMlKemPolyBytes; i += 3) {
    const unsigned b0 = key[i], b1 = key[i + 1], b2 = key[i + 2];
    const unsigned first = b0 | ((b1 & 0x0f) << 8);
    const unsigned second = (b1 >> 4) | (b2 << 4);
    if (first >= kMlKemModulus || second >= kMlKemModulus) return true;
  }
  return false;
}

}  // namespace morvi::core
