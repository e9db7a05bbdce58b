/*
 * Turns a PEM private key into a checked P-256 scalar and point, and signs short-lived JWTs with
 * it. PEM text is unwrapped to a DER block, parsed as PKCS#8 or SEC1 according to its label, and
 * both routes meet in one set of checks before a key is handed out. OpenSSL does the parsing,
 * curve arithmetic and hashing, while libgcrypt makes the ECDSA signature. The token builder joins
 * two Base64url parts, signs that exact text and appends the signature. The libgcrypt set-up must
 * precede signing, so the signer runs it itself.
 */
#include "live/coinbase/token.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gcrypt.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "live/venue/spot.hpp"
#include "util/json.hpp"
#include "util/stop.hpp"
#include "util/unicode.hpp"

namespace kavora::live::coinbase {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// BN_clear_free wipes the number before releasing it, which matters because the private scalar is
// held this way.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct OsslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Each call builds a new group that the caller owns.
Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// The PEM block's label and DER body; a description of the fault otherwise.
struct PemBlock {
  std::string label;
  std::string der;
};
// Copies the label and DER into owned strings, then releases OpenSSL's three buffers. Text that
// cannot be read as PEM gives nullopt.
std::optional<PemBlock> read_pem(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // A failed read leaves entries in OpenSSL's per-thread error queue, where a later unrelated call
  // could mistake them for its own.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  PemBlock b{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The DER holds the private key, so this buffer is wiped as it is freed, unlike the label and
  // header.
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return b;
}

// The checks every form shares: P-256, 0 < d < n, the carried point equal to
// the derived one. `why` says what failed, never quoting key bytes.
std::optional<SigningKey> checked_key(EVP_PKEY* pkey, std::string& why) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) {
    why = "not an EC key";
    return std::nullopt;
  }
  char curve[64] = {0};
  std::size_t n = 0;
  // OpenSSL reports P-256 under the name prime256v1, so that is the spelling to compare with.
  if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &n) ||
      std::string_view(curve) != "prime256v1") {
    why = "the key is not on the P-256 curve";
    return std::nullopt;
  }
  BIGNUM* d_raw = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d_raw)) {
    why = "the key carries no private scalar";
    return std::nullopt;
  }
  // The getter allocated the number, and ownership passes to Bn here so that every later return
  // wipes and frees it.
  Bn d(d_raw);
  std::array<unsigned char, 32> scalar{};
  // BN_bn2binpad pads on the left to a fixed width: a scalar of 5 becomes 31 zero bytes followed
  // by 05. The size test comes first because a longer number cannot fit in 32 bytes.
  if (BN_num_bytes(d.get()) > 32 || BN_bn2binpad(d.get(), scalar.data(), 32) != 32) {
    why = "the private scalar is not below the group order";
    return std::nullopt;
  }
  // The zero and group-order tests are made in key_from_scalar, which also derives the public
  // point compared below.
  auto key = key_from_scalar(scalar.data());
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!key) {
    why = "the private scalar is zero or not below the group order";
    return std::nullopt;
  }
  unsigned char pub[133];
  std::size_t pub_len = 0;
  // The public key is optional in both encodings, so a key without one passes on its scalar alone.
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len) && pub_len > 0) {
    Group g = p256();
    Point carried(EC_POINT_new(g.get()));
    Point derived(EC_POINT_new(g.get()));
    // Both sides are decoded to curve points before comparing, so a compressed carried point still
    // equals the uncompressed derived one. Decoding also rejects bytes that are not a point on the
    // curve.
    const bool same =
        carried && derived && EC_POINT_oct2point(g.get(), carried.get(), pub, pub_len, nullptr) == 1 &&
        EC_POINT_oct2point(g.get(), derived.get(), reinterpret_cast<const unsigned char*>(key->point.data()),
                           key->point.size(), nullptr) == 1 &&
        EC_POINT_cmp(g.get(), carried.get(), derived.get(), nullptr) == 0;
    if (!same) {
      why = "the public key does not match the private scalar";
      return std::nullopt;
    }
  }
  ERR_clear_error();
  return key;
}

std::optional<SigningKey> read_pkcs8(const PemBlock& b, std::string& why) {
  // The d2i functions advance the pointer they are given, so they get a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(b.der.size())));
  if (!info) {
    ERR_clear_error();
    why = "the PKCS#8 structure does not parse";
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKCS82PKEY(info.get()));
  if (!pkey) {
    ERR_clear_error();
    why = "the PKCS#8 key does not parse";
    return std::nullopt;
  }
  return checked_key(pkey.get(), why);
}

// SEC1 is the bare EC structure with no algorithm wrapper, so the key type has to be named to the
// parser. Range and curve checks are left to checked_key.
std::optional<SigningKey> read_sec1(const PemBlock& b, std::string& why) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(b.der.size())));
  if (!pkey) {
    ERR_clear_error();
    why = "the ECPrivateKey structure does not parse";
    return std::nullopt;
  }
  return checked_key(pkey.get(), why);
}

// Runs libgcrypt's set-up once per process, even with concurrent signers. If other code has
// already finished the initialization, it is left as it is.
void gcrypt_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // libgcrypt requires the version check before other set-up, and the secure-memory setting
      // must come before initialization is declared finished.
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Writes one signature integer as exactly 32 big-endian bytes. libgcrypt prints integers without
// leading zeros, so a 31-byte value lands in out32[1..31] with out32[0] left at 0.
void put_mpi(gcry_sexp_t sig, const char* token, unsigned char* out32) {
  Sexp part(gcry_sexp_find_token(sig, token, 0));
  if (!part) throw Stop(fmt::format("ES256 signature without {}", token));
  // Element 0 of the found list is the token name itself; the integer is element 1.
  gcry_mpi_t v = gcry_sexp_nth_mpi(part.get(), 1, GCRYMPI_FMT_USG);
  unsigned char buf[64];
  std::size_t n = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, v);
  gcry_mpi_release(v);
  // Without this test, 32 - n below would wrap and the copy would write outside the output.
  if (n > 32) throw Stop("ES256 signature part longer than 32 bytes");
  std::fill(out32, out32 + 32, 0);
  std::copy(buf, buf + n, out32 + (32 - n));
}

}  // namespace

std::optional<SigningKey> key_from_scalar(const unsigned char* scalar32) {
  Group g = p256();
  Bn d(BN_bin2bn(scalar32, 32, nullptr));
  // A valid scalar lies in 1..n-1. Zero would give the point at infinity, and n or above would
  // duplicate a smaller scalar.
  if (!g || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g.get())) >= 0) return std::nullopt;
  Point q(EC_POINT_new(g.get()));
  if (!q || EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  unsigned char pub[65];
  // An uncompressed point is one tag byte plus two 32-byte coordinates, 65 in all; any other
  // length counts as failure.
  if (EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) != 65)
    return std::nullopt;
  SigningKey k;
  std::copy(scalar32, scalar32 + 32, k.scalar.begin());
  k.point.assign(reinterpret_cast<const char*>(pub), 65);
  return k;
}

// Draws 32 bytes until they form a valid scalar. Redrawing, rather than reducing modulo the order,
// keeps the choice uniform, and a second round is extremely rare.
SigningKey random_key() {
  unsigned char s[32];
  for (;;) {
    if (RAND_bytes(s, sizeof s) != 1) throw Stop("the OS random source gave no bytes");
    if (auto k = key_from_scalar(s)) {
      OPENSSL_cleanse(s, sizeof s);
      return *k;
    }
  }
}

Live<SigningKey> parse_private_key(std::string_view pem) {
  std::string text(pem);
  // A key stored on one line may carry backslash and n as two characters where line breaks belong.
  // They are converted only if the text has no real newline, so a normal PEM is left untouched.
  if (text.find('\n') == std::string::npos && text.find("\\n") != std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
        out.push_back('\n');
        ++i;
      } else {
        out.push_back(text[i]);
      }
    }
    text = std::move(out);
  }
  const std::string_view trimmed = unicode::trim(text);
  std::string why = "no PEM block";
  const auto block = read_pem(trimmed);
  // When a PKCS#8 block fails here its reason is dropped, and the label test below supplies the
  // message instead.
  if (block && block->label == "PRIVATE KEY") {
    std::string ignored;
    if (auto k = read_pkcs8(*block, ignored)) return *k;
  }
  if (!block)
    why = "no readable PEM block";
  else if (block->label != "EC PRIVATE KEY")
    why = fmt::format("expected the PEM label EC PRIVATE KEY");
  else if (auto k = read_sec1(*block, why))
    return *k;
  return Err{LiveError::decode(fmt::format("invalid EC private key: {}", why))};
}

// Hashes the message, signs the digest and lays r and s side by side. The RFC 6979 nonce depends
// on key and digest, so equal input gives an equal signature.
std::string es256_sign(const SigningKey& key, std::string_view message) {
  gcrypt_init();
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), hash);
  gcry_sexp_t skey = nullptr;
  gcry_sexp_t data = nullptr;
  gcry_sexp_t sig = nullptr;
  if (gcry_sexp_build(&skey, nullptr, "(private-key(ecc(curve \"NIST P-256\")(d %b)))", 32, key.scalar.data()))
    throw Stop("ES256: the key does not build");
  // Ownership is taken straight after each build, so a throw further down still releases the
  // expression.
  Sexp skey_owned(skey);
  if (gcry_sexp_build(&data, nullptr, "(data(flags rfc6979)(hash sha256 %b))", 32, hash))
    throw Stop("ES256: the digest does not build");
  Sexp data_owned(data);
  if (const gcry_error_t e = gcry_pk_sign(&sig, data, skey))
    throw Stop(fmt::format("ES256 signing failed: {}", gcry_strerror(e)));
  Sexp sig_owned(sig);
  std::string out(64, '\0');
  put_mpi(sig, "r", reinterpret_cast<unsigned char*>(out.data()));
  put_mpi(sig, "s", reinterpret_cast<unsigned char*>(out.data()) + 32);
  return out;
}

std::string build_jwt(const SigningKey& key, const TokenInputs& in) {
  const std::string nonce = fmt::format("{:x}{:x}", in.now_ns, in.counter);
  const Json header = {{"alg", "ES256"}, {"kid", in.key_name}, {"nonce", nonce}, {"typ", "JWT"}};
  // The token is valid from now_s for 120 seconds: with now_s = 1000, nbf is 1000 and exp is 1120.
  const Json claims = {
      {"exp", in.now_s + 120}, {"iss", "cdp"}, {"nbf", in.now_s}, {"sub", in.key_name}, {"uri", in.uri}};
  std::string input = base64url_encode(json::compact(header));
  input += '.';
  input += base64url_encode(json::compact(claims));
  // The signature covers the encoded text including the dot, so input must not change between
  // signing and the return.
  const std::string sig = es256_sign(key, input);
  return input + "." + base64url_encode(sig);
}

}  // namespace kavora::live::coinbase
