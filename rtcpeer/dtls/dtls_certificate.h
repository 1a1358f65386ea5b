// The certificate and private key every session of the process presents in
// its DTLS handshakes: read from PEM files when the session names both,
// otherwise generated. Made once, on first use, and kept for the process.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace rtcpeer {

struct DtlsCredentials {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

// The first call creates the credentials (from the files when both names are
// non-empty) and later calls return the same; null when creation failed.
const DtlsCredentials* GetDtlsCredentials(const std::string& cert_file,
                                          const std::string& key_file);

// A self-signed certificate: RSA 2048, exponent 65537, serial from rand(),
// the common name "rtcpeer", valid for 365 days from now, CA:FALSE, signed
// with SHA-1. 0, or -1 to -6 by the step that failed.
int GeneratedCert(EVP_PKEY** key_out, X509** cert_out);

// The digest of the certificate as upper-case hex pairs joined by ':';
// empty on failure.
std::string CertificateFingerprint(X509* certificate, const EVP_MD* digest);

// The digest an a=fingerprint hash name stands for ("sha-1", "sha-256",
// "sha-384", "sha-512", any case); null for other names.
const EVP_MD* FingerprintDigest(const std::string& hash_name);

}  // namespace rtcpeer
