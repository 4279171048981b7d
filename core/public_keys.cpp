#include "core/public_keys.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "base/openssl_ptr.hpp"
#include "base/panic.hpp"
#include "core/sodium_ready.hpp"

namespace morvi::core {
namespace {

// --- Edwards25519 arithmetic on public values ------------------------------------------
// libsodium offers no decoder that keeps mixed-order points (its point validation also
// demands the prime-order subgroup), so decoding and the cofactor test are done here with
// OpenSSL's big numbers. Only public keys pass through, so variable time is fine.

BnPtr new_bn() {
  BnPtr bn(BN_new());
  if (!bn) panic("out of memory");
  return bn;
}

BnPtr bn_from_hex(const char* hex) {
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, hex) == 0) panic("bad big-number constant");
  return BnPtr(raw);
}

// Every BN_mod_* call below only fails on allocation failure.
void check(int ok) {
  if (ok != 1) panic("big-number arithmetic failed");
}

struct Curve {
  BnPtr p = bn_from_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
  BnPtr d = bn_from_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
  BnPtr sqrt_m1 = bn_from_hex("2B8324804FC1DF0B2B4D00993DFBD7A72F431806AD2FE478C4EE1B274A0EA0B0");
  BnPtr root_exp = bn_from_hex("0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD");  // (p-5)/8
};

// Constants only: built once and never written again, so concurrent readers are safe.
const Curve& curve() {
  static const Curve c;
  return c;
}

// A point in projective coordinates (X : Y : Z), x = X/Z and y = Y/Z, so that doubling
// needs no field inversion.
struct Point {
  BnPtr x = new_bn();
  BnPtr y = new_bn();
  BnPtr z = new_bn();
};

// RFC 8032 section 5.1.3, with x recovered by one exponentiation:
// x = u v^3 (u v^7)^((p-5)/8) where u = y^2 - 1 and v = d y^2 + 1.
std::optional<Point> decode_point(const Curve& c, BN_CTX* ctx, const ByteArray<32>& bytes) {
  ByteArray<32> y_bytes = bytes;
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  Point point;
  if (!BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), point.y.get())) panic("out of memory");
  if (BN_cmp(point.y.get(), c.p.get()) >= 0) return std::nullopt;
  check(BN_one(point.z.get()));

  BnPtr y2 = new_bn(), u = new_bn(), v = new_bn(), v3 = new_bn(), t = new_bn(), vx2 = new_bn();
  check(BN_mod_sqr(y2.get(), point.y.get(), c.p.get(), ctx));
  check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx));
  check(BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx));
  check(BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx));

  check(BN_mod_sqr(v3.get(), v.get(), c.p.get(), ctx));
  check(BN_mod_mul(v3.get(), v3.get(), v.get(), c.p.get(), ctx));          // v^3
  check(BN_mod_sqr(t.get(), v3.get(), c.p.get(), ctx));
  check(BN_mod_mul(t.get(), t.get(), v.get(), c.p.get(), ctx));            // v^7
  check(BN_mod_mul(t.get(), t.get(), u.get(), c.p.get(), ctx));            // u v^7
  check(BN_mod_exp(t.get(), t.get(), c.root_exp.get(), c.p.get(), ctx));   // (u v^7)^((p-5)/8)
  check(BN_mod_mul(t.get(), t.get(), v3.get(), c.p.get(), ctx));
  check(BN_mod_mul(point.x.get(), t.get(), u.get(), c.p.get(), ctx));      // candidate x

  check(BN_mod_sqr(vx2.get(), point.x.get(), c.p.get(), ctx));
  check(BN_mod_mul(vx2.get(), vx2.get(), v.get(), c.p.get(), ctx));
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    check(BN_mod_add(vx2.get(), vx2.get(), u.get(), c.p.get(), ctx));
    if (!BN_is_zero(vx2.get())) return std::nullopt;  // neither u nor -u: no square root
    check(BN_mod_mul(point.x.get(), point.x.get(), c.sqrt_m1.get(), c.p.get(), ctx));
  }
  if (BN_is_zero(point.x.get()) && x_odd) return std::nullopt;  // x = 0 has no negative encoding.
  if ((BN_is_odd(point.x.get()) != 0) != x_odd) {
    check(BN_sub(point.x.get(), c.p.get(), point.x.get()));
  }
  return point;
}

// Projective doubling on -x^2 + y^2 = 1 + d x^2 y^2 (Bernstein et al. 2008, "dbl-2008-bbjlp"):
// B = (X+Y)^2, C = X^2, D = Y^2, E = -C, F = E + D, H = Z^2, J = F - 2H,
// X' = (B - C - D) J, Y' = F (E - D), Z' = F J. F and J never vanish on this curve, so the
// formula has no exceptional points.
void double_point(const Curve& c, BN_CTX* ctx, Point& pt) {
  BnPtr b = new_bn(), cc = new_bn(), dd = new_bn(), e = new_bn(), f = new_bn(), h = new_bn(), j = new_bn();
  const BIGNUM* p = c.p.get();
  check(BN_mod_add(b.get(), pt.x.get(), pt.y.get(), p, ctx));
  check(BN_mod_sqr(b.get(), b.get(), p, ctx));
  check(BN_mod_sqr(cc.get(), pt.x.get(), p, ctx));
  check(BN_mod_sqr(dd.get(), pt.y.get(), p, ctx));
  check(BN_mod_sub(e.get(), p, cc.get(), p, ctx));
  check(BN_mod_add(f.get(), e.get(), dd.get(), p, ctx));
  check(BN_mod_sqr(h.get(), pt.z.get(), p, ctx));
  check(BN_mod_sub(j.get(), f.get(), h.get(), p, ctx));
  check(BN_mod_sub(j.get(), j.get(), h.get(), p, ctx));
  check(BN_mod_sub(b.get(), b.get(), cc.get(), p, ctx));
  check(BN_mod_sub(b.get(), b.get(), dd.get(), p, ctx));
  check(BN_mod_mul(pt.x.get(), b.get(), j.get(), p, ctx));
  check(BN_mod_sub(e.get(), e.get(), dd.get(), p, ctx));
  check(BN_mod_mul(pt.y.get(), f.get(), e.get(), p, ctx));
  check(BN_mod_mul(pt.z.get(), f.get(), j.get(), p, ctx));
}

// [8]P is the identity (0 : Z : Z) exactly when P lies in the small-order subgroup.
bool has_small_order(const Curve& c, BN_CTX* ctx, Point pt) {
  for (int i = 0; i < 3; ++i) double_point(c, ctx, pt);
  return BN_is_zero(pt.x.get()) && BN_cmp(pt.y.get(), pt.z.get()) == 0;
}

constexpr std::size_t kMlKemPolyBytes = 1152;
constexpr unsigned kMlKemModulus = 3329;

}  // namespace

std::optional<Ed25519PublicKey> parse_ed25519_public_key(const ByteArray<kEd25519PublicKeyBytes>& bytes) {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) panic("out of memory");
  auto point = decode_point(curve(), ctx.get(), bytes);
  if (!point || has_small_order(curve(), ctx.get(), std::move(*point))) return std::nullopt;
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
