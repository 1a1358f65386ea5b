/*
 * Provides the certificate and key every DTLS session of the process presents, plus the
 * fingerprint helpers. GetDtlsCredentials makes its one attempt under std::call_once. When both
 * file names are non-empty it reads a PEM pair through LoadCredentials; otherwise GeneratedCert
 * builds a self-signed RSA certificate. The static result is returned to every later caller, or
 * null if that attempt failed. CertificateFingerprint formats any digest of a certificate as
 * colon-separated upper-case hex, and FingerprintDigest maps an a=fingerprint hash name to the
 * OpenSSL digest it names.
 */
#include "dtls/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"

namespace rtcpeer {

namespace {

constexpr int kKeyBits = 2048;
constexpr long kValiditySeconds = 31536000;
constexpr char kCommonName[] = "rtcpeer";

// unique_ptr never calls its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the key first, then the certificate, and keeps them only if the certificate pairs with the
// key. On any failure, whatever was read is freed and *out ends with both pointers null.
bool LoadCredentials(const std::string& cert_file, const std::string& key_file,
                     DtlsCredentials* out) {
    std::unique_ptr<FILE, FileCloser> key(std::fopen(key_file.c_str(), "r"));
    if (!key) {
        RTC_LOG(kLogError, "cannot open key file %s", key_file.c_str());
        return false;
    }
    out->key = PEM_read_PrivateKey(key.get(), nullptr, nullptr, nullptr);
    if (!out->key) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    std::unique_ptr<FILE, FileCloser> cert(std::fopen(cert_file.c_str(), "r"));
    if (!cert) {
        RTC_LOG(kLogError, "cannot open certificate file %s", cert_file.c_str());
        EVP_PKEY_free(out->key);
        out->key = nullptr;
        return false;
    }
    out->certificate = PEM_read_X509(cert.get(), nullptr, nullptr, nullptr);
    // A certificate that parses but doesn't match the private key is rejected the same way as one
    // that can't be read.
    if (!out->certificate || X509_check_private_key(out->certificate, out->key) != 1) {
        ERR_print_errors_fp(stderr);
        X509_free(out->certificate);
        EVP_PKEY_free(out->key);
        *out = DtlsCredentials();
        return false;
    }
    return true;
}

}  // namespace

// On every failure the partial key and certificate are freed and *key_out and *cert_out are left
// untouched; on success the caller owns both.
int GeneratedCert(EVP_PKEY** key_out, X509** cert_out) {
    EVP_PKEY_CTX* key_ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!key_ctx) {
        RTC_LOG(kLogError, "EVP_PKEY_new  err");
        return -1;
    }
    EVP_PKEY* key = nullptr;
    BIGNUM* exponent = BN_new();
    // The && chain stops at the first failing step, and the exponent and context are freed either
    // way before the outcome is checked.
    bool generated = exponent && BN_set_word(exponent, RSA_F4) == 1 &&
                     EVP_PKEY_keygen_init(key_ctx) == 1 &&
                     EVP_PKEY_CTX_set_rsa_keygen_bits(key_ctx, kKeyBits) == 1 &&
                     EVP_PKEY_CTX_set1_rsa_keygen_pubexp(key_ctx, exponent) == 1 &&
                     EVP_PKEY_keygen(key_ctx, &key) == 1;
    BN_free(exponent);
    EVP_PKEY_CTX_free(key_ctx);
    if (!generated) {
        RTC_LOG(kLogError, "RSA key generation err");
        EVP_PKEY_free(key);
        return -2;
    }
    X509* cert = X509_new();
    if (!cert) {
        RTC_LOG(kLogError, "X509_new err");
        EVP_PKEY_free(key);
        return -3;
    }
    int result = 0;
    // The version value is zero-based, so 2 means X.509 v3, which the basicConstraints extension
    // below requires.
    if (X509_set_version(cert, 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert), std::rand()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) ||
        X509_set_pubkey(cert, key) != 1) {
        RTC_LOG(kLogError, "X509 serial or validity err");
        result = -4;
    }
    if (result == 0) {
        X509_NAME* name = X509_get_subject_name(cert);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // The certificate is passed as both issuer and subject, so the extension context describes
        // a self-signed certificate.
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* constraints =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "CA:FALSE");
        // The issuer name is set from the subject only after the CN entry is added, so both read
        // the same common name.
        if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                       0) != 1 ||
            X509_set_issuer_name(cert, name) != 1 || !constraints ||
            X509_add_ext(cert, constraints, -1) != 1) {
            RTC_LOG(kLogError, "X509 name or extension err");
            result = -5;
        }
        // X509_add_ext stores its own copy, so the extension is freed here whether or not it was
        // added; freeing null does nothing.
        X509_EXTENSION_free(constraints);
    }
    if (result == 0 && X509_sign(cert, key, EVP_sha1()) <= 0) {
        RTC_LOG(kLogError, "X509_sign err");
        result = -6;
    }
    if (result != 0) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return result;
    }
    *key_out = key;
    *cert_out = cert;
    return 0;
}

const DtlsCredentials* GetDtlsCredentials(const std::string& cert_file,
                                          const std::string& key_file) {
    // Sessions on several host threads may ask at once.
    static std::once_flag once;
    static DtlsCredentials credentials;
    static bool ready = false;
    std::call_once(once, [&] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        if (!cert_file.empty() && !key_file.empty()) {
            ready = LoadCredentials(cert_file, key_file, &credentials);
        } else {
            ready = GeneratedCert(&credentials.key, &credentials.certificate) == 0;
        }
        if (!ready) {
            RTC_LOG(kLogError, "GetCertificateAndKey error");
        }
    });
    // If the one attempt failed, every later call also returns null, because call_once does not
    // rerun a lambda that returned normally.
    return ready ? &credentials : nullptr;
}

std::string CertificateFingerprint(X509* certificate, const EVP_MD* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || !digest || X509_digest(certificate, digest, value, &length) != 1) {
        return {};
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Each byte takes two hex digits plus a separator before all but the first, so 32 SHA-256
    // bytes give 95 characters, one fewer than reserved.
    text.reserve(length * 3);
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text.push_back(':');
        }
        // Byte 0xA7 becomes 'A' from its high nibble and '7' from its low nibble.
        text.push_back(kHex[value[i] >> 4]);
        text.push_back(kHex[value[i] & 0x0F]);
    }
    return text;
}

const EVP_MD* FingerprintDigest(const std::string& hash_name) {
    if (EqualsIgnoreCase(hash_name, "sha-1")) {
        return EVP_sha1();
    }
    if (EqualsIgnoreCase(hash_name, "sha-256")) {
        return EVP_sha256();
    }
    if (EqualsIgnoreCase(hash_name, "sha-384")) {
        return EVP_sha384();
    }
    if (EqualsIgnoreCase(hash_name, "sha-512")) {
        return EVP_sha512();
    }
    // Any other name, md5 for one, gives null.
    return nullptr;
}

}  // namespace rtcpeer
