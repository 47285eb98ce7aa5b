#include "server_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

namespace update_emu {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Any successful stat counts, whether the path is a file or a directory.
bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// EVP_EC_gen gives null on failure, and the caller sees that as an empty Key.
Key NewEcKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

bool Extend(X509* cert, X509* issuer, int nid, const char* value)
{
    // No config database is attached, so each value string is parsed as given. The issuer and
    // subject set here are what the "hash" subject key identifier reads.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so the local extension is freed on success and on failure
    // alike. Freeing null does nothing.
    X509_EXTENSION_free(ext);
    return ok;
}

Cert Issue(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    Cert cert(X509_new(), &X509_free);
    X509* x = cert.get();
    // The version field value 2 marks an X.509 v3 certificate, which the extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from one hour before now until 3650 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    // The public key is set before any Extend call because the subject key identifier "hash" is
    // computed from it.
    X509_set_pubkey(x, subjectKey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    bool self = issuer == nullptr;
    X509_set_issuer_name(x, self ? name : X509_get_subject_name(issuer));
    X509* signer = self ? x : issuer;
    bool ok = self ? Extend(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                         Extend(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                   : Extend(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                         Extend(x, signer, NID_ext_key_usage, "serverAuth") &&
                         Extend(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    ok = ok && Extend(x, signer, NID_subject_key_identifier, "hash") &&
         X509_sign(x, self ? subjectKey : issuerKey, EVP_sha256()) > 0;
    // A failed extension or signature returns an empty Cert, which the caller treats as failure.
    if (!ok)
        cert.reset();
    return cert;
}

// Either argument may be null, and the certificate is written before the key. The whole PEM text
// is built in memory, written to path.tmp and then renamed over path, so a reader sees either the
// old file or the complete new one.
bool Save(const std::string& path, X509* cert, EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (cert && PEM_write_bio_X509(bio.get(), cert) != 1)
        return false;
    if (key && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(data, size))
            return false;
    }
    ::chmod(tmp.c_str(), key ? 0600 : 0644);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool EnsureServerPki(const std::string& dir, std::string& error)
{
    ::mkdir(dir.c_str(), 0700);
    const std::string caPem = dir + "/ca.pem", caKeyPem = dir + "/ca-key.pem";
    const std::string serverPem = dir + "/server.pem", serverKeyPem = dir + "/server-key.pem";
    if (FileExists(caPem) && FileExists(serverPem) && FileExists(serverKeyPem))
        return true;
    Key caKey = NewEcKey();
    Key serverKey = NewEcKey();
    if (!caKey || !serverKey) {
        error = "cannot generate keys";
        return false;
    }
    Cert ca = Issue(caKey.get(), "Zerv update-server emulator CA", nullptr, nullptr, 1);
    // The server's serial is the current time in seconds, so certificates from different runs
    // differ, unlike the CA's fixed serial 1. When the CA failed, server stays empty and both
    // failures share one message.
    Cert server = ca ? Issue(serverKey.get(), "localhost", ca.get(), caKey.get(), static_cast<long>(std::time(nullptr)))
                     : Cert(nullptr, &X509_free);
    if (!server) {
        error = "cannot issue the certificates";
        return false;
    }
    // server.pem is written last. A run that stops part way leaves it absent, and the next call
    // then issues everything again.
    if (!Save(caKeyPem, nullptr, caKey.get()) || !Save(caPem, ca.get(), nullptr) ||
        !Save(serverKeyPem, nullptr, serverKey.get()) || !Save(serverPem, server.get(), nullptr)) {
        error = "cannot write the certificates to " + dir;
        return false;
    }
    return true;
}

}  // namespace update_emu
