// A self-signed P-256 certificate for 127.0.0.1 (also usable as its own CA), written as PEM
// files, for tests that run a TLS server of their own.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qvtest {

// Builds a certificate in memory, signs it with its own fresh key and writes the certificate and
// the unencrypted key to the two paths. Every field and extension is set before X509_sign, because
// the signature covers them. The result is true only when signing and both PEM writes report
// success; both paths are opened even after a failed signing, so false can leave empty files
// behind.
inline bool MakeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return false;
    X509* x = X509_new();
    // Versions count from zero: 2 means X.509 v3, the one that allows the extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject is what lets the certificate act as its own CA.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1"},
                              {NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    bool ok = X509_sign(x, key, EVP_sha256()) > 0;
    FILE* c = fopen(certPath.c_str(), "w");
    FILE* k = fopen(keyPath.c_str(), "w");
    ok = ok && c && k && PEM_write_X509(c, x) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c) fclose(c);
    if (k) fclose(k);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace qvtest
