// Message signing with OpenSSL 3: SHA-256, RSA (PKCS #1 v1.5) and Ed25519
// signatures, key generation, the public key as DNS publishes it, base64.
//
// A sibling of net/tls.*: the net layer is the one module that includes
// OpenSSL's headers (CMake links OpenSSL to it alone, PRIVATE), and these
// two files are the only ones in it that do. TLS sessions and signatures
// are kept in files of their own because they share nothing but the
// library.
//
// Thread safety: a CSigningKey is immutable once loaded and may sign from
// several threads at once; a CSha256 belongs to one thread.
// Errors: results and texts for the caller's logs (never raised, never
// logged here); OpenSSL's per-thread error queue is left empty after every
// call. Limits: a key file is read up to kMaxKeyFileBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_pkey_st;

// Standard base64 (RFC 4648) with padding, no line breaks. (core/sasl.h
// has a decoder of its own for SASL; this one is for what is signed.)
std::string Base64Of(std::string_view bytes);

// SHA-256 over a stream of pieces.
class CSha256 {
  public:
    static constexpr size_t kDigestSize = 32;
    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;
    void Update(std::string_view bytes);
    // The digest (32 bytes); the object is spent afterwards.
    std::string Final();

  private:
    evp_md_ctx_st* context = nullptr;
};

std::string Sha256(std::string_view bytes);

class CSigningKey {
  public:
    enum class Algorithm { kRsa, kEd25519 };
    // A PEM key file holds far less; a bigger one is not a key.
    static constexpr size_t kMaxKeyFileBytes = 64 * 1024;
    // RFC 8301: signers use RSA keys of at least 2048 bits.
    static constexpr int kMinRsaBits = 2048;
    static constexpr int kGeneratedRsaBits = 2048;

    ~CSigningKey();
    CSigningKey(const CSigningKey&) = delete;
    CSigningKey& operator=(const CSigningKey&) = delete;

    // The private key in the PEM file at `path` (PKCS #8 or traditional),
    // RSA of kMinRsaBits or more, or Ed25519; null with `error` saying why
    // ("cannot be read", "holds no private key", "an RSA key of 1024 bits:
    // at least 2048 are needed", "neither RSA nor Ed25519").
    static std::unique_ptr<CSigningKey> Load(const std::string& path, std::string& error);
    static std::unique_ptr<CSigningKey> FromPem(std::string_view pem, std::string& error);
    // A new key; null when OpenSSL could not make one.
    static std::unique_ptr<CSigningKey> Generate(Algorithm algorithm, std::string& error);

    Algorithm GetAlgorithm() const { return algorithm; }
    int Bits() const { return bits; }
    // The private key as PKCS #8 PEM, for a new key's file.
    std::string PrivatePem() const;
    // The public key as DKIM's p= tag carries it (RFC 6376 3.6.1, RFC 8463
    // 4.2): the DER SubjectPublicKeyInfo for RSA, the raw 32 bytes for
    // Ed25519; not base64 yet.
    std::string PublicKeyForDns() const;
    // RSA: PKCS #1 v1.5 over SHA-256 of `data`. Ed25519: the pure signature
    // of `data` as given (RFC 8463 signs the SHA-256 digest, which the
    // caller passes). Nothing when OpenSSL failed.
    std::optional<std::string> Sign(std::string_view data) const;

  private:
    CSigningKey(evp_pkey_st* key, Algorithm algorithm, int bits)
        : key(key), algorithm(algorithm), bits(bits) {}
    evp_pkey_st* key;
    Algorithm algorithm;
    int bits;
};
