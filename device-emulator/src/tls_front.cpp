// The network daemon's side: TLS on a localhost port, requests framed as
// zerv/link_framing.h says, each response one TLS record with no header.
// Creates its PKI (CA and server certificate) on demand.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "device.h"
#include "faults.h"
#include "fronts.h"
#include "trace.h"
#include "zerv/link_framing.h"

namespace emu {

namespace {

// True for any path that stat can reach, whatever kind of file it is.
bool Exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Makes a 2048-bit RSA key, or returns null when any step fails. The caller owns the result.
EVP_PKEY* NewRsaKey()
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* k = nullptr;
    if (c && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048) == 1)
        EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
}

// Builds an extension from OpenSSL's configuration-string syntax. It sets the issuer and subject
// context that the key identifier extensions need. A value that cannot be built is skipped without
// error.
void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// Version value 2 means X.509 v3. The certificate is valid from an hour in the past, so a peer
// whose clock lags slightly still accepts it, for 3650 days. With no issuer it is self-signed: the
// issuer name is its own subject and it is signed with its own key. A CA certificate may sign
// certificates. A server certificate is limited to TLS server use for the name localhost and
// carries its issuer's key identifier.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrane"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : x;
    if (ca) {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExt(x, iss, NID_subject_key_identifier, "hash");
    } else {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(x, iss, NID_ext_key_usage, "serverAuth");
        AddExt(x, iss, NID_subject_alt_name, "DNS:localhost");
        AddExt(x, iss, NID_subject_key_identifier, "hash");
        AddExt(x, iss, NID_authority_key_identifier, "keyid");
    }
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

// Collects the certificate, the key or both as PEM in memory, then writes them with
// WriteFileAtomic. A file holding a key gets mode 0600; a file with only a certificate gets 0644.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    BIO* b = BIO_new(BIO_s_mem());
    if (cert)
        PEM_write_bio_X509(b, cert);
    if (key)
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    bool ok = WriteFileAtomic(path, std::string(data, n), key ? 0600 : 0644);
    BIO_free(b);
    return ok;
}

// Returns null when the file cannot be opened or holds no PEM certificate.
X509* ReadCert(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
}

EVP_PKEY* ReadKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

// With DIR/.lock held: emulators sharing one PKI folder that start together
// make it once, and none reads a half-written set.
bool MakePki(const std::string& dir, std::string& error)
{
    // Nothing is made when the CA certificate, server certificate and server key all exist; the CA
    // key is not needed then.
    std::string caPem = dir + "/ca.pem", caKey = dir + "/ca-key.pem";
    std::string srvPem = dir + "/server.pem", srvKey = dir + "/server-key.pem";
    if (Exists(caPem) && Exists(srvPem) && Exists(srvKey))
        return true;
    X509* ca = nullptr;
    EVP_PKEY* caK = nullptr;
    // An existing CA is reused so that clients already trusting ca.pem keep working. A new CA is
    // made only when its certificate or key is missing or unreadable.
    if (Exists(caPem) && Exists(caKey)) {
        ca = ReadCert(caPem);
        caK = ReadKey(caKey);
    }
    if (!ca || !caK) {
        X509_free(ca);
        EVP_PKEY_free(caK);
        caK = NewRsaKey();
        ca = MakeCert(caK, "Zerv emulator test CA", nullptr, nullptr, true, 1);
        if (!WritePem(caKey, nullptr, caK) || !WritePem(caPem, ca, nullptr)) {
            error = "cannot write the CA to " + dir;
            return false;
        }
    }
    EVP_PKEY* k = NewRsaKey();
    // The serial is the current time in seconds, so server certificates made in different seconds
    // carry different serials.
    X509* srv = MakeCert(k, "localhost", ca, caK, false, static_cast<long>(time(nullptr)));
    bool ok = WritePem(srvKey, nullptr, k) && WritePem(srvPem, srv, nullptr);
    X509_free(srv);
    EVP_PKEY_free(k);
    X509_free(ca);
    EVP_PKEY_free(caK);
    if (!ok)
        error = "cannot write the server certificate to " + dir;
    return ok;
}

}  // namespace

// mkdir's result is not checked: an existing folder is expected, and other failures surface at
// open. flock blocks until no other process holds the lock, and closing the descriptor releases
// it.
bool EnsurePki(const std::string& dir, std::string& error)
{
    ::mkdir(dir.c_str(), 0700);
    int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        error = "cannot lock the PKI folder " + dir + ": " + strerror(errno);
        if (lock >= 0)
            ::close(lock);
        return false;
    }
    bool ok = MakePki(dir, error);
    ::close(lock);
    return ok;
}

namespace {

// SSL_read may return fewer bytes than asked for, so this loops until all n bytes have arrived.
// Any return of zero or less, whether a close or an error, fails the whole read.
bool ReadExact(SSL* ssl, uint8_t* p, size_t n)
{
    while (n > 0) {
        int r = SSL_read(ssl, p, static_cast<int>(n));
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Runs one connection: the handshake, then a loop that reads a length header and a request and
// passes it to Process. The loop ends on a failed read, an oversized length, a close outcome or a
// failed write. After that the client is disconnected from the device, so its sessions end, and
// the socket is closed.
void Serve(const Context& ctx, SSL_CTX* sctx, int fd)
{
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    // This connection is one application: its sessions and login end with it.
    ClientId client = ctx.device->NewClient();
    if (SSL_accept(ssl) == 1) {
        for (;;) {
            uint8_t hdr[tls_frame::kHeaderSize];
            if (!ReadExact(ssl, hdr, sizeof hdr))
                break;
            uint32_t n = ReadLE32(hdr);
            // Checking the length before allocating bounds the request buffer to kMaxMessage
            // bytes.
            if (n > tls_frame::kMaxMessage)
                break;
            Bytes request(n);
            // A zero-length request is accepted and skips the read.
            if (n && !ReadExact(ssl, request.data(), n))
                break;
            Outcome out = Process(*ctx.device, *ctx.faults, *ctx.trace, client, request);
            if (out.close)
                break;
            // When send is false nothing is written. Otherwise bytes and then extra each go out in
            // their own SSL_write, and an empty part is skipped. written is true when nothing
            // needed writing.
            const bool written = (!out.send || out.bytes.empty() ||
                                  SSL_write(ssl, out.bytes.data(), static_cast<int>(out.bytes.size())) > 0) &&
                                 (!out.send || out.extra.empty() ||
                                  SSL_write(ssl, out.extra.data(), static_cast<int>(out.extra.size())) > 0);
            // The trace is told whether the response actually went out.
            Delivered(*ctx.trace, out, written);
            if (!written)
                break;
        }
    }
    ctx.device->Disconnect(client);
    // Clears this thread's OpenSSL error queue so that errors from this connection do not show up
    // in later calls on the thread.
    ERR_clear_error();
    ::shutdown(fd, SHUT_RDWR);
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace

// Returns the port actually bound, which is the system's choice when port is 0, or -1 with error
// set. Only IPv4 is used, and an empty host or "localhost" becomes 127.0.0.1.
int StartTlsFront(const Context& ctx, const std::string& host, int port, const std::string& pkiDir, std::string& error)
{
    if (!EnsurePki(pkiDir, error))
        return -1;
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
    // The chain file also sends any further certificates stored after the server's own.
    if (SSL_CTX_use_certificate_chain_file(sctx, (pkiDir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx, (pkiDir + "/server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot load the server certificate from " + pkiDir;
        return -1;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    std::string h = host.empty() || host == "localhost" ? "127.0.0.1" : host;
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        error = "cannot resolve " + host;
        return -1;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted emulator bind the port while connections of an earlier run are still
    // closing.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno);
        freeaddrinfo(res);
        ::close(fd);
        return -1;
    }
    freeaddrinfo(res);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int actual = ntohs(bound.sin_port);
    // The lambda copies ctx, so each connection uses its own copy of the Context rather than the
    // caller's.
    AcceptConnections(fd, [ctx, sctx](int c) { Serve(ctx, sctx, c); });
    return actual;
}

}  // namespace emu
