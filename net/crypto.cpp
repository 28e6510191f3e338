/*
 * Turns OpenSSL's EVP calls into hashes, keys and signatures held in plain strings and owning
 * pointers. A signing key comes in through FromPem, which Load calls once it has the file's text,
 * or through Generate; both hand the raw EVP_PKEY to a CSigningKey, whose destructor frees it. The
 * other key methods just read that key and create what BIO or digest context they need per call,
 * so nothing carries over between calls. CSha256 does carry state: pieces go to Update in stream
 * order, and Final ends the run.
 */
#include "net/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/files.h"

namespace {

// The reason of the oldest error in this thread's OpenSSL queue, then an
// empty queue.
std::string TakeReason(const char* fallback) {
    std::string text;
    // Runs until the queue gives 0, even after a text was found, so that no old error is left to
    // be reported by a later call. An error without a reason string leaves the text empty, and the
    // next one gets its turn.
    while (unsigned long e = ERR_get_error()) {
        if (text.empty()) {
            const char* reason = ERR_reason_error_string(e);
            text = reason != nullptr ? reason : "";
        }
    }
    return text.empty() ? fallback : text;
}

// These deleters let unique_ptr release OpenSSL objects on each early return below.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::string Base64Of(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes need 4 * 2 + 1 = 9. The returned count leaves the NUL out, so the resize
    // cuts it off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

CSha256::CSha256() : context(EVP_MD_CTX_new()) {
    // A failed start is turned into the same null context as a failed allocation, so Update and
    // Final have one case to test.
    if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
    ERR_clear_error();
}

CSha256::~CSha256() {
    EVP_MD_CTX_free(context);
}

void CSha256::Update(std::string_view bytes) {
    if (context != nullptr && !bytes.empty()) {
        EVP_DigestUpdate(context, bytes.data(), bytes.size());
    }
}

std::string CSha256::Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Without a context (no memory) the digest is empty, which no verifier
    // takes: the signature fails rather than a wrong one passing.
    if (context == nullptr || EVP_DigestFinal_ex(context, digest, &size) != 1) {
        ERR_clear_error();
        return std::string();
    }
    return std::string(reinterpret_cast<char*>(digest), size);
}

std::string Sha256(std::string_view bytes) {
    CSha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

CSigningKey::~CSigningKey() {
    EVP_PKEY_free(key);
}

std::unique_ptr<CSigningKey> CSigningKey::Load(const std::string& path, std::string& error) {
    std::optional<uint64_t> size = platform::FileSize(path);
    if (!size) {
        error = "cannot be read";
        return nullptr;
    }
    // The size is checked before the read, so that a huge file named by mistake is not pulled into
    // memory.
    if (*size > kMaxKeyFileBytes) {
        error = "is too large for a key file";
        return nullptr;
    }
    std::optional<std::string> pem = platform::ReadWholeFile(path);
    if (!pem) {
        error = "cannot be read";
        return nullptr;
    }
    return FromPem(*pem, error);
}

std::unique_ptr<CSigningKey> CSigningKey::FromPem(std::string_view pem, std::string& error) {
    // The BIO reads straight from the caller's bytes without a copy; `pem` has to outlive it,
    // which it does within this call.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        error = TakeReason("out of memory");
        return nullptr;
    }
    // Without a callback, OpenSSL takes a non-null last argument as the passphrase. With null
    // there it would prompt on the terminal and block the process.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    if (!key) {
        ERR_clear_error();
        error = "holds no private key in PEM form";
        return nullptr;
    }
    int bits = EVP_PKEY_get_bits(key.get());
    Algorithm algorithm;
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        if (bits < kMinRsaBits) {
            error = "holds an RSA key of " + std::to_string(bits) + " bits: at least " +
                    std::to_string(kMinRsaBits) + " are needed";
            return nullptr;
        }
        algorithm = Algorithm::kRsa;
    } else if (EVP_PKEY_is_a(key.get(), "ED25519")) {
        algorithm = Algorithm::kEd25519;
    } else {
        error = "holds a key that is neither RSA nor Ed25519";
        return nullptr;
    }
    ERR_clear_error();
    // release() passes ownership to the new object. The constructor is private, so
    // std::make_unique could not call it.
    return std::unique_ptr<CSigningKey>(new CSigningKey(key.release(), algorithm, bits));
}

std::unique_ptr<CSigningKey> CSigningKey::Generate(Algorithm algorithm, std::string& error) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new_from_name(
        nullptr, algorithm == Algorithm::kRsa ? "RSA" : "ED25519", nullptr));
    EVP_PKEY* made = nullptr;
    // The order is fixed: the context must be initialised for key generation before it takes a
    // size, and the size must be set before generating. Ed25519 keys have one fixed size, so the
    // step is for RSA alone.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        (algorithm == Algorithm::kRsa &&
         EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kGeneratedRsaBits) != 1) ||
        EVP_PKEY_generate(context.get(), &made) != 1) {
        error = TakeReason("key generation failed");
        return nullptr;
    }
    int bits = EVP_PKEY_get_bits(made);
    return std::unique_ptr<CSigningKey>(new CSigningKey(made, algorithm, bits));
}

std::string CSigningKey::PrivatePem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    std::string out;
    // The null cipher means the PEM text is written unencrypted. A failure gives an empty string.
    if (bio &&
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        // `data` points into memory the BIO owns, so it is copied before the BIO goes.
        long n = BIO_get_mem_data(bio.get(), &data);
        if (n > 0) {
            out.assign(data, static_cast<size_t>(n));
        }
    }
    ERR_clear_error();
    return out;
}

std::string CSigningKey::PublicKeyForDns() const {
    std::string out;
    if (algorithm == Algorithm::kEd25519) {
        unsigned char raw[32];
        size_t size = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key, raw, &size) == 1) {
            out.assign(reinterpret_cast<char*>(raw), size);
        }
    } else {
        unsigned char* der = nullptr;
        // With a null `der`, OpenSSL allocates the buffer itself and the caller must free it. On
        // failure the pointer stays null, which OPENSSL_free accepts.
        int n = i2d_PUBKEY(key, &der);
        if (n > 0) {
            out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        }
        OPENSSL_free(der);
    }
    ERR_clear_error();
    return out;
}

std::optional<std::string> CSigningKey::Sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    // Ed25519 takes no digest of its own: it signs the bytes as they are.
    const EVP_MD* digest = algorithm == Algorithm::kRsa ? EVP_sha256() : nullptr;
    // EVP_DigestSign runs twice: with a null buffer it reports the room needed, then it signs and
    // sets `size` to the bytes written, hence the final resize. The one-shot call is used because
    // Ed25519 has no update and final steps.
    size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(size);
    return signature;
}
