// The emulator's own tests: raw protocol bytes over each front (no provider
// code), state persistence, refused corrupt restores, signatures checked with
// the openssl command line.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <p11-kit/pkcs11.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "test_world.h"
#include "wait_until.h"
#include "zerv.pb.h"
#include "zerv/link_framing.h"
#include "zerv/usb_ids.h"

using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

using zerv_test::kSerial;
using zerv_test::kSoPin;
using zerv_test::kUserPin;

// --- links -------------------------------------------------------------------------

class Link {
public:
    // Each front below implements Exchange with its own framing; Call and the request helpers stay
    // the same whichever front is used.
    virtual ~Link() = default;
    // Sends one request; returns the response bytes ("" on no answer).
    virtual std::string Exchange(const std::string& request) = 0;

    // Serialization and parse failures are recorded as non-fatal expectations, so a test goes on
    // with whatever the parsed Response holds; the raw reply is printed in hex beside a parse
    // failure to show what actually arrived.
    zerv::Response Call(const zerv::Request& q)
    {
        std::string out;
        EXPECT_TRUE(q.SerializeToString(&out));
        std::string in = Exchange(out);
        zerv::Response r;
        EXPECT_TRUE(r.ParseFromString(in)) << "response " << zerv_test::ToHex(in);
        return r;
    }
};

// Connects to the emulator's TLS front on the loopback address and checks the server certificate
// against the given CA file and the host name localhost.
class TlsLink : public Link {
public:
    TlsLink(int port, const std::string& caFile)
    {
        // TLS 1.2 is set as both minimum and maximum, so the handshake fails if the emulator
        // cannot speak exactly that version.
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);  // as the mbed TLS 2.28 client
        EXPECT_EQ(SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr), 1);
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // A five-second receive timeout lets SSL_read give up when the emulator sends nothing, so
        // Exchange returns an empty string instead of blocking the test.
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_ssl = SSL_new(m_ctx);
        // SNI and the host check both use localhost; SSL_set1_host makes the handshake fail when
        // the certificate does not name that host.
        SSL_set_tlsext_host_name(m_ssl, "localhost");
        SSL_set1_host(m_ssl, "localhost");
        SSL_set_fd(m_ssl, m_fd);
        // Both checks are non-fatal, so a failed handshake leaves the link in place and later
        // exchanges simply fail.
        EXPECT_EQ(SSL_connect(m_ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(SSL_get_verify_result(m_ssl), X509_V_OK);
    }
    // The SSL object is freed before its socket is closed, and the context, which it references,
    // is freed last.
    ~TlsLink() override
    {
        SSL_free(m_ssl);
        ::close(m_fd);
        SSL_CTX_free(m_ctx);
    }
    // Frames the request with a five-byte header: four bytes of length, least significant first,
    // then a zero byte. A 300-byte request (0x12C) goes out as 2C 01 00 00 00 followed by the
    // body. The reply is taken without any header.
    std::string Exchange(const std::string& request) override
    {
        std::string frame(5, '\0');
        uint32_t n = static_cast<uint32_t>(request.size());
        for (int i = 0; i < 4; ++i)
            frame[i] = static_cast<char>(n >> (8 * i));
        frame += request;
        EXPECT_EQ(SSL_write(m_ssl, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
        char buf[4096];
        int got = SSL_read(m_ssl, buf, sizeof(buf));  // one record = one response
        // A failed or timed-out read yields an empty string, which is how the fault tests see a
        // closed connection.
        return got > 0 ? std::string(buf, got) : std::string();
    }
    SSL* ssl() { return m_ssl; }

private:
    SSL_CTX* m_ctx;
    SSL* m_ssl;
    int m_fd;
};

// Registers this single emulator with hidapi, takes the first device matching the vendor and
// product ids, and opens it by path; returns null after a recorded failure when nothing is listed.
hid_device* OpenHid(const EmulatorProcess& e)
{
    zerv_test::UseHidEmulators({&e});
    hid_device_info* list = hid_enumerate(kZervVendorId, kZervProductId);
    EXPECT_NE(list, nullptr);
    if (!list)
        return nullptr;
    // The path is copied first because hid_free_enumeration releases the list's strings.
    std::string path = list->path;
    hid_free_enumeration(list);
    return hid_open_path(path.c_str());
}

// Plain framing, the provider's side.
class HidPlainLink : public Link {
public:
    explicit HidPlainLink(hid_device* dev) : m_dev(dev) {}
    ~HidPlainLink() override { hid_close(m_dev); }
    // Splits the message into fixed-size reports: byte 0 marks the direction, byte 1 marks first
    // or next. The first report also carries the total length and its payload starts after
    // kFirstHeader; later reports start after kNextHeader. The do-while sends at least one report,
    // even for an empty message.
    std::string Exchange(const std::string& msg) override
    {
        using namespace hid_plain;
        size_t off = 0;
        bool first = true;
        do {
            // Zero-initialized, so the unused tail of the last report is zero padding.
            unsigned char rep[hid_report::kSize] = {0};
            rep[0] = kOut;
            rep[1] = first ? kFirst : kNext;
            size_t header = kNextHeader;
            if (first) {
                PutLength(rep, static_cast<uint32_t>(msg.size()));
                header = kFirstHeader;
            }
            // Each chunk is bounded by what is left of the message and by the room after this
            // report's header.
            size_t n = std::min<size_t>(msg.size() - off, sizeof(rep) - header);
            memcpy(rep + header, msg.data() + off, n);
            off += n;
            first = false;
            EXPECT_EQ(hid_write(m_dev, rep, sizeof(rep)), int(sizeof(rep)));
        } while (off < msg.size());
        std::string out;
        size_t total = 0;
        bool started = false;
        for (;;) {
            unsigned char rep[hid_report::kSize];
            // Each report waits up to five seconds; on timeout or error the bytes gathered so far
            // are returned, possibly none.
            int got = hid_read_timeout(m_dev, rep, sizeof(rep), 5000);
            if (got <= 0)
                return out;
            EXPECT_EQ(got, int(sizeof(rep)));
            EXPECT_EQ(rep[0], kIn);
            // A first report resets the answer and its expected total; the copy is capped at the
            // total so a short answer takes no padding.
            if (rep[1] == kFirst) {
                total = GetLength(rep);
                out.assign(reinterpret_cast<char*>(rep + kFirstHeader), std::min(total, sizeof(rep) - kFirstHeader));
                started = true;
            } else {
                EXPECT_TRUE(started);
                // Continuation reports append at most the bytes still missing, so padding in the
                // last report is dropped.
                out.append(reinterpret_cast<char*>(rep + kNextHeader),
                           std::min(total - out.size(), sizeof(rep) - kNextHeader));
            }
            if (out.size() >= total)
                return out;
        }
    }

private:
    hid_device* m_dev;
};

// Channel framing, the provider's side.
class HidChannelLink : public Link {
public:
    // The channel id is the one the device assigned in answer to the init probe; every frame sent
    // and received must carry it.
    explicit HidChannelLink(hid_device* dev, uint32_t channel) : m_dev(dev), m_cid(channel) {}
    ~HidChannelLink() override { hid_close(m_dev); }
    // One frame to the channel: body is what follows the channel (command or
    // sequence number, then the rest).
    static void Frame(hid_device* dev, uint32_t cid, const unsigned char* body, size_t n)
    {
        // Written reports are filled with kFill, start with a zero report byte, then the channel
        // id most significant byte first, then the body. Reads come back without that leading
        // report byte, which is why the read side parses the channel from f[0].
        unsigned char rep[hid_report::kSize];
        memset(rep, hid_channel::kFill, sizeof(rep));
        rep[0] = 0;
        rep[1] = static_cast<unsigned char>(cid >> 24);
        rep[2] = static_cast<unsigned char>(cid >> 16);
        rep[3] = static_cast<unsigned char>(cid >> 8);
        rep[4] = static_cast<unsigned char>(cid);
        memcpy(rep + 5, body, n);
        EXPECT_EQ(hid_write(dev, rep, sizeof(rep)), int(sizeof(rep)));
    }
    // Sends one init frame with the message command, a 16-bit big-endian length and the first
    // kInitPayload bytes, then continuation frames numbered 0, 1, 2 and so on. It reassembles the
    // reply the same way, checking the channel and the order of the sequence numbers.
    std::string Exchange(const std::string& msg) override
    {
        using namespace hid_channel;
        // Each frame body excludes the four channel bytes that Frame prepends.
        constexpr size_t kBody = kFrameSize - 4;  // after the channel
        unsigned char body[kBody];
        memset(body, kFill, sizeof(body));
        body[0] = kCmdMessage;
        body[1] = static_cast<unsigned char>(msg.size() >> 8);
        body[2] = static_cast<unsigned char>(msg.size());
        size_t off = std::min(msg.size(), kInitPayload);
        memcpy(body + 3, msg.data(), off);
        Frame(m_dev, m_cid, body, kBody);
        // No continuation frames are sent when the whole message fits in the init frame.
        for (unsigned char seq = 0; off < msg.size(); ++seq) {
            memset(body, kFill, sizeof(body));
            body[0] = seq;
            size_t n = std::min(msg.size() - off, kContPayload);
            memcpy(body + 1, msg.data() + off, n);
            off += n;
            Frame(m_dev, m_cid, body, kBody);
        }
        std::string out;
        size_t total = 0;
        // The value -1 marks that no init frame has arrived yet, so a continuation frame seen
        // first fails the sequence check.
        int seq = -1;
        for (;;) {
            unsigned char f[kFrameSize];
            int got = hid_read_timeout(m_dev, f, sizeof(f), 5000);
            if (got <= 0)
                return out;
            EXPECT_EQ(got, int(kFrameSize));
            uint32_t cid = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
            EXPECT_EQ(cid, m_cid);
            // A set command bit marks the init frame, whose length sits in bytes 5 and 6;
            // otherwise byte 4 is a sequence number that must count up from 0.
            if (f[4] & kCommandBit) {
                EXPECT_EQ(f[4], kCmdMessage);
                total = size_t(f[5]) << 8 | f[6];
                out.assign(reinterpret_cast<char*>(f + kInitHeader), std::min(total, kInitPayload));
                seq = 0;
            } else {
                EXPECT_EQ(f[4], seq);
                ++seq;
                out.append(reinterpret_cast<char*>(f + kContHeader), std::min(total - out.size(), kContPayload));
            }
            if (out.size() >= total)
                return out;
        }
    }

private:
    hid_device* m_dev;
    uint32_t m_cid;
};

// --- request helpers ---------------------------------------------------------------

zerv::Request Req(uint32_t function, uint32_t session = 0)
{
    // A session of 0 leaves the field unset, so requests that take no session send none.
    zerv::Request q;
    q.set_function(function);
    if (session)
        q.set_session(session);
    return q;
}

void AddUlong(google::protobuf::RepeatedPtrField<zerv::Attribute>* t, uint32_t type, uint32_t v)
{
    auto* a = t->Add();
    a->set_type(type);
    a->set_ulong_value(v);
}

void AddBool(google::protobuf::RepeatedPtrField<zerv::Attribute>* t, uint32_t type, bool v)
{
    auto* a = t->Add();
    a->set_type(type);
    a->set_bool_value(v);
}

// The size is always sent; the content field is set only for a non-empty value, so an empty label
// goes out as size 0 with no content.
void AddBytes(google::protobuf::RepeatedPtrField<zerv::Attribute>* t, uint32_t type, const std::string& v)
{
    auto* a = t->Add();
    a->set_type(type);
    a->set_size(static_cast<uint32_t>(v.size()));
    if (!v.empty())
        a->set_content(v);
}

// The session flags travel in the user_type field; the handle is returned even on failure, where
// the nonzero rv has already been recorded.
uint32_t OpenRw(Link& l)
{
    zerv::Request q = Req(11);
    q.set_user_type(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    zerv::Response r = l.Call(q);
    EXPECT_EQ(r.rv(), 0u);
    return r.handle();
}

// Returns rv instead of checking it, so callers can expect both success and CKR_PIN_INCORRECT.
uint32_t Login(Link& l, uint32_t s, uint32_t who, const std::string& pin)
{
    zerv::Request q = Req(13, s);
    q.set_user_type(who);
    q.set_data(pin);
    return l.Call(q).rv();
}

// InitToken, SO login, InitPIN, logout, user login: a session ready for private objects.
uint32_t InitializedUserSession(Link& l)
{
    zerv::Request q = Req(10);
    q.set_data(kSoPin);
    // The label is padded to 32 characters: "Emulator test" has 13, plus 19 spaces.
    q.set_data2(std::string("Emulator test").append(19, ' '));
    EXPECT_EQ(l.Call(q).rv(), 0u);
    uint32_t s = OpenRw(l);
    EXPECT_EQ(Login(l, s, CKU_SO, kSoPin), 0u);
    // The user PIN is set while the SO is logged in on session s; the SO is then logged out so the
    // same session can log in as the user.
    q = Req(18, s);
    q.set_data(kUserPin);
    EXPECT_EQ(l.Call(q).rv(), 0u);
    EXPECT_EQ(l.Call(Req(19, s)).rv(), 0u);
    EXPECT_EQ(Login(l, s, CKU_USER, kUserPin), 0u);
    return s;
}

// Runs three calls on session s: one carrying a label-only template, one with a capacity of 100
// whose data holds the matching handles, and one closing the search, so a search never stays open
// between calls.
std::vector<uint32_t> Find(Link& l, uint32_t s, const std::string& label)
{
    zerv::Request q = Req(33, s);
    AddBytes(q.mutable_object_template(), CKA_LABEL, label);
    EXPECT_EQ(l.Call(q).rv(), 0u);
    q = Req(37, s);
    q.set_out_capacity(100);
    zerv::Response r = l.Call(q);
    EXPECT_EQ(r.rv(), 0u);
    std::vector<uint32_t> handles;
    // Handles are 32-bit little-endian words; bytes 05 00 00 00 give handle 5, and a trailing
    // partial word is ignored.
    for (size_t i = 0; i + 4 <= r.data().size(); i += 4) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(r.data().data()) + i;
        // The top byte is widened to uint32_t before the 24-bit shift, so a byte of 0x80 or more
        // does not shift into the sign bit of an int.
        handles.push_back(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
    }
    EXPECT_EQ(l.Call(Req(38, s)).rv(), 0u);
    return handles;
}

// Creates a token data object, private or public as requested; the returned handle is what later
// lookups and restarts compare against.
uint32_t CreateData(Link& l, uint32_t s, const std::string& label, const std::string& value, bool priv)
{
    zerv::Request q = Req(35, s);
    AddUlong(q.mutable_object_template(), CKA_CLASS, CKO_DATA);
    AddBool(q.mutable_object_template(), CKA_TOKEN, true);
    AddBool(q.mutable_object_template(), CKA_PRIVATE, priv);
    AddBytes(q.mutable_object_template(), CKA_LABEL, label);
    AddBytes(q.mutable_object_template(), CKA_VALUE, value);
    zerv::Response r = l.Call(q);
    EXPECT_EQ(r.rv(), 0u);
    return r.handle();
}

std::string GetValue(Link& l, uint32_t s, uint32_t object, uint32_t type)
{
    // A template holding only the attribute type asks for its value; an empty string comes back
    // when no attribute is returned.
    zerv::Request q = Req(16, s);
    q.set_handle(object);
    q.add_object_template()->set_type(type);
    zerv::Response r = l.Call(q);
    EXPECT_EQ(r.rv(), 0u);
    EXPECT_EQ(r.attributes_size(), 1);
    return r.attributes_size() ? r.attributes(0).content() : "";
}

// Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test. The manufacturer
// must be 32 characters (space-padded), and only the first 12 characters of the serial are
// compared.
void CheckTokenInfo(Link& l, const std::string& serial)
{
    zerv::Response r = l.Call(Req(34));
    ASSERT_EQ(r.rv(), 0u);
    ASSERT_TRUE(r.has_token_info());
    EXPECT_EQ(r.token_info().manufacturer().substr(0, 7), "Ostrane");
    EXPECT_EQ(r.token_info().manufacturer().size(), 32u);
    EXPECT_EQ(r.token_info().serial().substr(0, 12), serial);
    EXPECT_EQ(r.token_info().fw_major(), 1u);
    EXPECT_EQ(r.token_info().fw_minor(), 6u);
    EXPECT_TRUE(r.token_info().flags() & CKF_RNG);
    EXPECT_EQ(r.token_info().utc().size(), 16u);
}

// Repeats the backup request while rv is 0x90 (more), passing each answer's handle back as the
// continuation; rv 0 ends the image. The 10000-iteration cap bounds the loop if the device never
// ends, and the image must never exceed the offered capacity.
std::string Backup(Link& l, uint32_t capacity)
{
    std::string image;
    zerv::Request q = Req(59);
    q.set_out_capacity(capacity);
    for (int i = 0; i < 10000; ++i) {
        zerv::Response r = l.Call(q);
        EXPECT_TRUE(r.rv() == 0 || r.rv() == 0x90) << std::hex << r.rv();
        EXPECT_LE(image.size() + r.data().size(), capacity);
        image += r.data();
        if (r.rv() != 0x90)
            break;
        q.set_handle(r.handle());
    }
    return image;
}

// Sends the image in chunks of at most 1536 bytes, each carrying the total size in handle and the
// offset reached in handle2. A 4000-byte image goes as (1536, 1536), (1536, 3072), (928, 4000).
// Any rv other than 0x90 stops the loop and is returned; an empty image sends nothing and returns
// 0.
uint32_t Restore(Link& l, const std::string& image)
{
    uint32_t rv = 0;
    for (size_t sent = 0; sent < image.size();) {
        size_t n = std::min<size_t>(image.size() - sent, 1536);
        zerv::Request q = Req(60);
        q.set_data(image.substr(sent, n));
        q.set_handle(static_cast<uint32_t>(image.size()));
        q.set_handle2(static_cast<uint32_t>(sent + n));
        sent += n;
        rv = l.Call(q).rv();
        if (rv != 0x90)
            break;
    }
    return rv;
}

bool RunOpenssl(const std::string& args)
{
    // Output is discarded; only the exit status of the command decides the result.
    std::string cmd = "openssl " + args + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Turns a DER SubjectPublicKeyInfo into PEM through a memory BIO, so the openssl command line can
// read the key.
std::string PemFromSpki(const std::string& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(key, nullptr);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // The BIO owns the data pointer, so the PEM is copied out before the BIO is freed.
    std::string pem(data, n);
    BIO_free(b);
    EVP_PKEY_free(key);
    return pem;
}

// Splits a raw signature into equal halves r and s and encodes them as a DER ECDSA signature, the
// form openssl dgst verifies. A 64-byte P-256 signature gives two 32-byte integers.
std::string EcdsaRawToDer(const std::string& raw)
{
    size_t n = raw.size() / 2;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + n, static_cast<int>(n), nullptr));
    // The first i2d call with a null output only measures; the second writes into the sized
    // string.
    int len = i2d_ECDSA_SIG(s, nullptr);
    std::string der(len, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&der[0]);
    i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
    return der;
}

// Starts the emulator with the TLS front only, so no HID device shows up in enumerations.
EmulatorOptions TlsOnly()
{
    EmulatorOptions o;
    o.tls = true;
    o.hid = false;
    return o;
}

}  // namespace

// --- fronts ----------------------------------------------------------------------------

TEST(EmulatorTls, AnswersTokenInfoAndSessions)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    ASSERT_NO_FATAL_FAILURE(CheckTokenInfo(link, kSerial));
    uint32_t s = OpenRw(link);
    EXPECT_NE(s, 0u);
    zerv::Request q = Req(42, s);
    q.set_out_capacity(32);
    zerv::Response r = link.Call(q);
    EXPECT_EQ(r.rv(), 0u);
    EXPECT_EQ(r.data().size(), 32u);
    // The trace holds every message.
    auto lines = e.traceLines();
    // Three requests were sent, so at least six trace lines are expected: each request is written
    // as a "> " line and its response as a "< " line.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0].substr(0, 2), "> ");
    EXPECT_EQ(lines[1].substr(0, 2), "< ");
}

TEST(EmulatorTls, FaultsFromTheControlSocket)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    // The control socket arms one garbage response, so the next exchange returns bytes that do not
    // parse as a Response.
    EXPECT_EQ(e.control("fault garbage 1"), "ok fault garbage 1");
    std::string request;
    Req(34).SerializeToString(&request);
    zerv::Response r;
    EXPECT_FALSE(r.ParseFromString(link.Exchange(request)));
    // A bare fault command clears any armed fault, as the reply "none" shows, and normal answers
    // resume.
    EXPECT_EQ(e.control("fault"), "ok fault none");
    ASSERT_NO_FATAL_FAILURE(CheckTokenInfo(link, kSerial));
    EXPECT_EQ(e.control("button released"), "ok button released");
    EXPECT_EQ(link.Call(Req(57)).rv(), 0x1Bu);  // factory reset refused
    // With the close fault armed, the emulator drops the connection instead of answering, so
    // Exchange returns nothing.
    EXPECT_EQ(e.control("fault close"), "ok fault close 1");
    EXPECT_EQ(link.Exchange(request), "");
}

TEST(EmulatorHid, PlainFramingIgnoresTheChannelProbe)
{
    EmulatorOptions o;
    o.serial = "00000000A1B2";
    o.product = "Tolvik";
    EmulatorProcess e(o);
    zerv_test::UseHidEmulators({&e});
    // Vendor and product ids of 0 match every device, and exactly one is listed: this emulator,
    // carrying the serial and product name given in the options.
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->vendor_id, 0x0483);
    EXPECT_EQ(list->product_id, 0xA2AC);
    EXPECT_STREQ(list->manufacturer_string, L"Ostrane");
    EXPECT_STREQ(list->product_string, L"Tolvik");
    EXPECT_STREQ(list->serial_number, L"00000000A1B2");
    EXPECT_EQ(list->next, nullptr);
    hid_free_enumeration(list);
    // A vendor id that differs from the emulator's matches nothing.
    EXPECT_EQ(hid_enumerate(0x1234, 0), nullptr);

    hid_device* dev = OpenHid(e);
    ASSERT_NE(dev, nullptr);
    // An init probe with an 8-byte nonce 1 to 8 goes out on the broadcast channel; the rest of the
    // array is zero.
    unsigned char probe[hid_channel::kFrameSize - 4] = {hid_channel::kCmdInit, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    HidChannelLink::Frame(dev, hid_channel::kBroadcast, probe, sizeof(probe));
    unsigned char buf[hid_report::kSize];
    EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), 300), 0);  // no answer: plain framing
    HidPlainLink link(dev);
    ASSERT_NO_FATAL_FAILURE(CheckTokenInfo(link, "00000000A1B2"));
    // A long request (several reports) and a long answer.
    uint32_t s = OpenRw(link);
    zerv::Request q = Req(42, s);
    // A capacity of 1024 makes the answer span several plain reports.
    q.set_out_capacity(1024);
    EXPECT_EQ(link.Call(q).data().size(), 1024u);
}

TEST(EmulatorHid, ChannelFramingAnswersTheProbe)
{
    EmulatorOptions o;
    o.framing = "channel";
    EmulatorProcess e(o);
    hid_device* dev = OpenHid(e);
    ASSERT_NE(dev, nullptr);
    // The probe is filled with kFill and carries the nonce 9 down to 2, so the echo check below
    // proves the answer belongs to this probe.
    unsigned char probe[hid_channel::kFrameSize - 4];
    memset(probe, hid_channel::kFill, sizeof(probe));
    unsigned char nonce[hid_channel::kInitNonceSize] = {9, 8, 7, 6, 5, 4, 3, 2};
    probe[0] = hid_channel::kCmdInit;
    probe[1] = 0;
    probe[2] = sizeof(nonce);
    memcpy(probe + 3, nonce, sizeof(nonce));
    HidChannelLink::Frame(dev, hid_channel::kBroadcast, probe, sizeof(probe));
    unsigned char f[hid_channel::kFrameSize];
    ASSERT_EQ(hid_read_timeout(dev, f, sizeof(f), 2000), int(sizeof(f)));
    // The answer comes back on the channel whose four id bytes are all 0xFF.
    EXPECT_EQ(f[0] & f[1] & f[2] & f[3], 0xFF);
    EXPECT_EQ(f[4], hid_channel::kCmdInit);
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f[6], hid_channel::kInitAnswerSize);
    EXPECT_EQ(memcmp(f + hid_channel::kInitHeader, nonce, sizeof(nonce)), 0);
    // The newly assigned channel id is read big-endian from bytes 15 to 18 of the answer; it must
    // differ from the broadcast channel.
    uint32_t cid = uint32_t(f[15]) << 24 | uint32_t(f[16]) << 16 | uint32_t(f[17]) << 8 | f[18];
    EXPECT_NE(cid, hid_channel::kBroadcast);
    HidChannelLink link(dev, cid);
    ASSERT_NO_FATAL_FAILURE(CheckTokenInfo(link, kSerial));
    uint32_t s = OpenRw(link);
    zerv::Request q = Req(42, s);
    // A 1500-byte answer needs an init frame plus several continuation frames, exercising the
    // sequence numbering.
    q.set_out_capacity(1500);
    EXPECT_EQ(link.Call(q).data().size(), 1500u);
}

// --- state -----------------------------------------------------------------------------

TEST(EmulatorState, SurvivesARestart)
{
    EmulatorProcess e(TlsOnly());
    uint32_t handle;
    {
        TlsLink link(e.tlsPort(), e.caFile());
        uint32_t s = InitializedUserSession(link);
        handle = CreateData(link, s, "kept", "persistent value", true);
        CreateData(link, s, "public", "visible", false);
    }
    e.restart();
    TlsLink link(e.tlsPort(), e.caFile());
    zerv::Response info = link.Call(Req(34));
    EXPECT_TRUE(info.token_info().flags() & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(info.token_info().flags() & CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(info.token_info().label().substr(0, 13), "Emulator test");
    // This session omits CKF_RW_SESSION, so it is read-only and starts with nobody logged in.
    zerv::Request q = Req(11);
    q.set_user_type(CKF_SERIAL_SESSION);
    uint32_t s = link.Call(q).handle();
    EXPECT_TRUE(Find(link, s, "kept").empty());  // private until login
    EXPECT_EQ(Find(link, s, "public").size(), 1u);
    EXPECT_EQ(Login(link, s, CKU_USER, "wrong"), static_cast<uint32_t>(CKR_PIN_INCORRECT));
    EXPECT_EQ(Login(link, s, CKU_USER, kUserPin), 0u);
    auto found = Find(link, s, "kept");
    ASSERT_EQ(found.size(), 1u);
    // The private object keeps the same handle across the restart.
    EXPECT_EQ(found[0], handle);
    EXPECT_EQ(GetValue(link, s, handle, CKA_VALUE), "persistent value");
}

TEST(EmulatorState, CorruptRestoreIsRefusedAndNothingIsLost)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    CreateData(link, s, "before backup", "one", true);
    // A 512 KiB capacity is large enough for the whole image in one pass of Backup.
    std::string image = Backup(link, 512 * 1024);
    ASSERT_GT(image.size(), 100u);
    // A capacity smaller than the image: refused with the needed size.
    zerv::Request small = Req(59);
    small.set_out_capacity(10);
    zerv::Response r = link.Call(small);
    EXPECT_EQ(r.rv(), static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
    EXPECT_GE(r.out_len(), image.size());  // the image grew by the log entry of the backup

    CreateData(link, s, "after backup", "two", true);
    std::string corrupt = image;
    // Flipping bit 0x40 of the middle byte must make the whole restore fail its integrity check.
    corrupt[corrupt.size() / 2] ^= 0x40;
    EXPECT_EQ(Restore(link, corrupt), static_cast<uint32_t>(CKR_DATA_INVALID));
    EXPECT_EQ(Find(link, s, "before backup").size(), 1u);  // session and storage untouched
    EXPECT_EQ(Find(link, s, "after backup").size(), 1u);

    // After the good restore a new session is opened and logged into before searching, and the
    // object created after the backup is gone.
    EXPECT_EQ(Restore(link, image), 0u);  // the good image replaces the storage
    s = OpenRw(link);
    ASSERT_EQ(Login(link, s, CKU_USER, kUserPin), 0u);
    EXPECT_EQ(Find(link, s, "before backup").size(), 1u);
    EXPECT_TRUE(Find(link, s, "after backup").empty());
}

// --- backup and restore under concurrency, on a full device -------------------------

constexpr uint32_t kRvMore = 0x90;
// The answer given when another connection already holds a backup or restore in progress.
constexpr uint32_t kRvTransferBusy = 0x80000004;
// The largest capacity these tests offer a backup, and the size limit for restore images.
constexpr uint32_t kLargestImage = 512 * 1024;

// A token data object; its result.
uint32_t TryCreateData(Link& l, uint32_t s, const std::string& label, const std::string& value)
{
    zerv::Request q = Req(35, s);
    AddUlong(q.mutable_object_template(), CKA_CLASS, CKO_DATA);
    AddBool(q.mutable_object_template(), CKA_TOKEN, true);
    AddBool(q.mutable_object_template(), CKA_PRIVATE, true);
    AddBytes(q.mutable_object_template(), CKA_LABEL, label);
    AddBytes(q.mutable_object_template(), CKA_VALUE, value);
    return l.Call(q).rv();
}

// Enough objects for an image of many chunks (each at most 1900 bytes).
void FillSome(Link& l, uint32_t s, int count)
{
    // Values are 1500 bytes of one letter chosen by i mod 26. The ASSERT only leaves this helper,
    // so callers follow it with a HasFatalFailure check.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(TryCreateData(l, s, "bulk" + std::to_string(i), std::string(1500, char('a' + i % 26))), 0u);
}

// A backup step with the largest capacity; the continuation handle is sent only when continued is
// true.
zerv::Request BackupRequest(bool continued, uint32_t continuation)
{
    zerv::Request q = Req(59);
    q.set_out_capacity(kLargestImage);
    if (continued)
        q.set_handle(continuation);
    return q;
}

// One restore step at offset sent, with the same chunk size and handle fields as Restore, so tests
// can interleave steps from two connections.
zerv::Request RestoreChunk(const std::string& image, size_t sent)
{
    size_t n = std::min<size_t>(image.size() - sent, 1536);
    zerv::Request q = Req(60);
    q.set_data(image.substr(sent, n));
    q.set_handle(static_cast<uint32_t>(image.size()));
    q.set_handle2(static_cast<uint32_t>(sent + n));
    return q;
}

// Two applications (two connections) back up one device at once: the image
// belongs to the backup that began it, and no request of the other ever
// gets a byte of it or disturbs it.
TEST(EmulatorBackup, AnImageBelongsToTheBackupThatBeganIt)
{
    EmulatorProcess e(TlsOnly());
    TlsLink first(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(first);
    FillSome(first, s, 10);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    zerv::Response r = first.Call(BackupRequest(false, 0));
    ASSERT_EQ(r.rv(), kRvMore);
    std::string image = r.data();
    uint32_t continuation = r.handle();
    {
        TlsLink second(e.tlsPort(), e.caFile());
        // Every attempt by the second connection must fail without data. A new backup is busy,
        // while a continuation that is not its own, whether the first connection's handle or a
        // made-up offset, is not initialized for it.
        struct Case {
            const char* what;
            zerv::Request request;
        } cases[] = {
            {"a new backup", BackupRequest(false, 0)},
            {"the first one's continuation", BackupRequest(true, continuation)},
            {"the offset reached as a continuation", BackupRequest(true, static_cast<uint32_t>(image.size()))},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            zerv::Response refused = second.Call(c.request);
            EXPECT_EQ(refused.rv(), std::string(c.what) == "a new backup" ? kRvTransferBusy
                                                                          : uint32_t(CKR_OPERATION_NOT_INITIALIZED));
            EXPECT_FALSE(refused.has_data()) << "never a byte of another image";
        }
    }
    // The first backup goes on to its end, whole.
    for (;;) {
        r = first.Call(BackupRequest(true, continuation));
        ASSERT_TRUE(r.rv() == 0 || r.rv() == kRvMore) << std::hex << r.rv();
        image += r.data();
        if (r.rv() == 0)
            break;
        EXPECT_NE(r.handle(), continuation) << "each answer names the next piece";
        continuation = r.handle();
    }
    // A continuation of the ended backup is stale.
    EXPECT_EQ(first.Call(BackupRequest(true, continuation)).rv(), uint32_t(CKR_OPERATION_NOT_INITIALIZED));
    // The object created after the backup must disappear when the image is restored, proving the
    // image was taken before it.
    EXPECT_EQ(TryCreateData(first, s, "after backup", "x"), 0u);
    EXPECT_EQ(Restore(first, image), 0u);
    s = OpenRw(first);
    ASSERT_EQ(Login(first, s, CKU_USER, kUserPin), 0u);
    EXPECT_EQ(Find(first, s, "bulk9").size(), 1u);
    EXPECT_TRUE(Find(first, s, "after backup").empty());
}

TEST(EmulatorBackup, AnEndedOrAbandonedBackupFreesTheDevice)
{
    EmulatorProcess e(TlsOnly());
    TlsLink other(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(other);
    FillSome(other, s, 6);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // A client that loses its place ends its own backup.
    zerv::Response r = other.Call(BackupRequest(false, 0));
    ASSERT_EQ(r.rv(), kRvMore);
    // A continuation one past the real one is refused and ends the backup, so the real handle is
    // refused afterwards as well.
    EXPECT_EQ(other.Call(BackupRequest(true, r.handle() + 1)).rv(), uint32_t(CKR_OPERATION_NOT_INITIALIZED));
    EXPECT_EQ(other.Call(BackupRequest(true, r.handle())).rv(), uint32_t(CKR_OPERATION_NOT_INITIALIZED));

    // A client whose connection ends leaves no backup behind: the next one
    // begins as soon as the device has seen the connection go.
    {
        // This connection starts a backup and closes at the end of the scope without finishing it.
        TlsLink gone(e.tlsPort(), e.caFile());
        ASSERT_EQ(gone.Call(BackupRequest(false, 0)).rv(), kRvMore);
    }
    uint32_t rv = kRvTransferBusy;
    // Polls until the device stops answering busy; rv keeps the last answer, which must be the
    // start of a new backup.
    EXPECT_TRUE(zerv_test::WaitUntil([&] { return (rv = other.Call(BackupRequest(false, 0)).rv()) != kRvTransferBusy; },
                                     "the device to see the closed connection go"));
    EXPECT_EQ(rv, kRvMore) << "the device still keeps the backup of a closed connection";
}

TEST(EmulatorRestore, ChunksOfAnInterleavedRestoreAreRefused)
{
    EmulatorProcess e(TlsOnly());
    TlsLink first(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(first);
    FillSome(first, s, 4);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string image = Backup(first, kLargestImage);
    // More than three 1536-byte chunks ensures that the restore spans several steps, with chunks
    // left after the interleaved attempts.
    ASSERT_GT(image.size(), 3 * 1536u);
    EXPECT_EQ(TryCreateData(first, s, "after backup", "x"), 0u);

    ASSERT_EQ(first.Call(RestoreChunk(image, 0)).rv(), kRvMore);
    {
        TlsLink second(e.tlsPort(), e.caFile());
        // While the first connection's restore is in progress, a new restore from another
        // connection is busy, and a later chunk finds no restore of its own.
        EXPECT_EQ(second.Call(RestoreChunk(image, 0)).rv(), kRvTransferBusy);
        EXPECT_EQ(second.Call(RestoreChunk(image, 1536)).rv(), uint32_t(CKR_OPERATION_NOT_INITIALIZED));
        // An image longer than any the device makes.
        zerv::Request huge = RestoreChunk(image, 0);
        // A declared total of one byte beyond the largest image is refused by length, without
        // touching the running restore.
        huge.set_handle(kLargestImage + 1);
        EXPECT_EQ(second.Call(huge).rv(), uint32_t(CKR_DATA_LEN_RANGE));
    }
    uint32_t rv = kRvMore;
    // Continues the first restore from offset 1536 while the device answers more; the last answer
    // must be 0.
    for (size_t sent = 1536; sent < image.size() && rv == kRvMore; sent += 1536)
        rv = first.Call(RestoreChunk(image, sent)).rv();
    EXPECT_EQ(rv, 0u) << "the first restore went on undisturbed";
    s = OpenRw(first);
    ASSERT_EQ(Login(first, s, CKU_USER, kUserPin), 0u);
    EXPECT_EQ(Find(first, s, "bulk3").size(), 1u);
    EXPECT_TRUE(Find(first, s, "after backup").empty());
}

// The device refuses objects before its backup image would outgrow the
// largest buffer a backup offers: filled to the last byte it takes, it still
// backs up and restores whole.
TEST(EmulatorCapacity, ADeviceFilledToItsCapacityBacksUpAndRestores)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    int count = 0;
    // Halving the size, 1700, 850, 425 and so on down to 1, fills the device at each size until
    // the device refuses, so it ends within a byte or so of its capacity. count numbers the labels
    // and equals the number of objects created.
    for (size_t size = 1700; size > 0; size /= 2)
        while (TryCreateData(link, s, "fill" + std::to_string(count), std::string(size, 'z')) == 0)
            ++count;
    EXPECT_GT(count, 100);
    // The smallest object that was refused last stays refused.
    const std::string refused = "fill" + std::to_string(count);
    // A one-byte value under the next unused label is still refused once the device is full.
    EXPECT_EQ(TryCreateData(link, s, refused, "z"), uint32_t(CKR_DEVICE_MEMORY));
    zerv::Response info = link.Call(Req(34));
    EXPECT_LT(info.token_info().free_private_mem(), 1000u);
    EXPECT_EQ(info.token_info().free_public_mem(), info.token_info().free_private_mem()) << "one memory";

    std::string image = Backup(link, kLargestImage);
    // A full device's image must come within 4096 bytes of the largest capacity without exceeding
    // it.
    EXPECT_GT(image.size(), kLargestImage - 4096);
    EXPECT_LE(image.size(), kLargestImage);
    EXPECT_EQ(image.substr(0, 8), "ZERVIMG2");

    // Wiped (InitToken), then restored: every object is back.
    zerv::Request init = Req(10);
    init.set_data(kSoPin);
    // The token is reinitialized with a label of 32 spaces, wiping its objects before the restore.
    init.set_data2(std::string(32, ' '));
    link.Call(Req(12, s));  // the session closes: InitToken wants none open
    ASSERT_EQ(link.Call(init).rv(), 0u);
    // The restore brings back both the objects and the user PIN, so the user login below succeeds.
    ASSERT_EQ(Restore(link, image), 0u);
    s = OpenRw(link);
    ASSERT_EQ(Login(link, s, CKU_USER, kUserPin), 0u);
    EXPECT_EQ(Find(link, s, "fill0").size(), 1u);
    EXPECT_EQ(Find(link, s, "fill" + std::to_string(count - 1)).size(), 1u);
    // Full as before: the device refuses more.
    EXPECT_EQ(TryCreateData(link, s, refused, "z"), uint32_t(CKR_DEVICE_MEMORY));
}

// --- cryptography ----------------------------------------------------------------------

TEST(EmulatorCrypto, SignaturesVerifyWithOpenssl)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    std::string dir = e.directory();
    std::string data = "The emulator signs this text.";
    WriteFile(dir + "/data.bin", data);

    struct Case {
        uint32_t genMech, signMech;
        const char* name;
    } cases[] = {{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS, "rsa"},
                 {CKM_EC_KEY_PAIR_GEN, CKM_ECDSA_SHA256, "ec"}};
    // Each case generates a key pair, signs with the private key, verifies the signature with
    // openssl using the exported public key, then has the emulator verify it with the public key.
    for (const Case& c : cases) {
        zerv::Request q = Req(15, s);
        q.mutable_mechanism()->set_type(c.genMech);
        if (c.genMech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            AddUlong(q.mutable_object_template(), CKA_MODULUS_BITS, 2048);
        } else {
            // The EC parameters are passed as these raw bytes, as the name p256 indicates.
            const std::string p256("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
            AddBytes(q.mutable_object_template(), CKA_EC_PARAMS, p256);
        }
        // Only the private key is marked as a token object.
        AddBool(q.mutable_private_template(), CKA_TOKEN, true);
        zerv::Response keys = link.Call(q);
        ASSERT_EQ(keys.rv(), 0u) << c.name;
        // The public key's SubjectPublicKeyInfo, fetched by handle, is what openssl verifies
        // against.
        std::string spki = GetValue(link, s, keys.handle(), CKA_PUBLIC_KEY_INFO);
        WriteFile(dir + "/" + c.name + ".pem", PemFromSpki(spki));

        q = Req(21, s);
        q.mutable_mechanism()->set_type(c.signMech);
        q.mutable_mechanism()->set_param_length(0);
        // handle2 holds the private key used to sign; handle holds the public key used to verify
        // below.
        q.set_handle(keys.handle2());
        ASSERT_EQ(link.Call(q).rv(), 0u);
        q = Req(22, s);
        q.set_data(data);
        q.set_out_capacity(8);  // too small: the needed length, the operation stays
        zerv::Response sig = link.Call(q);
        EXPECT_EQ(sig.rv(), static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
        EXPECT_FALSE(sig.has_data());
        // The second call offers exactly the length the refused call reported, and must succeed on
        // the same, still active operation.
        q.set_out_capacity(sig.out_len());
        sig = link.Call(q);
        ASSERT_EQ(sig.rv(), 0u);
        // EC signatures arrive as raw r and s and are converted to DER; RSA signatures are used as
        // they come.
        std::string der = c.genMech == CKM_EC_KEY_PAIR_GEN ? EcdsaRawToDer(sig.data()) : sig.data();
        WriteFile(dir + "/" + c.name + ".sig", der);
        EXPECT_TRUE(RunOpenssl("dgst -sha256 -verify " + dir + "/" + c.name + ".pem -signature " + dir + "/" + c.name +
                               ".sig " + dir + "/data.bin"))
            << c.name;
        // ... and the emulator verifies its own signature too.
        q = Req(23, s);
        q.mutable_mechanism()->set_type(c.signMech);
        q.set_handle(keys.handle());
        ASSERT_EQ(link.Call(q).rv(), 0u);
        q = Req(24, s);
        q.set_data(data);
        q.set_data2(sig.data());
        EXPECT_EQ(link.Call(q).rv(), 0u) << c.name;
    }
}

// --- vendor functions --------------------------------------------------------------------

TEST(EmulatorVendor, EventLogButtonAndBitcoinKey)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    // Bitcoin key: imported once, public keys and signatures along a path.
    zerv::Request q = Req(62, s);
    std::string key;
    // The imported key is the 32 bytes 1 to 32.
    for (int i = 1; i <= 32; ++i)
        key.push_back(static_cast<char>(i));
    q.set_data(key);
    EXPECT_EQ(link.Call(q).rv(), 0u);
    // Repeating the identical import is refused with 0x80000002, and only one object labelled btc
    // exists.
    EXPECT_EQ(link.Call(q).rv(), 0x80000002u);
    EXPECT_EQ(Find(link, s, "btc").size(), 1u);
    q = Req(63, s);
    q.set_data(std::string("\x80\x00\x00\x2c\x00\x00\x00\x00", 8));
    // A capacity of 65 is offered, and a 33-byte key comes back.
    q.set_out_capacity(65);
    zerv::Response pub = link.Call(q);
    ASSERT_EQ(pub.rv(), 0u);
    EXPECT_EQ(pub.data().size(), 33u);
    q = Req(64, s);
    q.set_data(std::string("\x80\x00\x00\x2c\x00\x00\x00\x00", 8));
    // The value to sign is 32 bytes of 0x11; the same bytes are later verified as the digest.
    q.set_data2(std::string(32, '\x11'));
    q.set_out_capacity(80);
    zerv::Response sig = link.Call(q);
    ASSERT_EQ(sig.rv(), 0u);
    // The signature verifies with the derived public key.
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_secp256k1);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pub.data().data());
    ASSERT_NE(o2i_ECPublicKey(&ec, &p, static_cast<long>(pub.data().size())), nullptr);
    EXPECT_EQ(ECDSA_verify(0, reinterpret_cast<const unsigned char*>(q.data2().data()), 32,
                           reinterpret_cast<const unsigned char*>(sig.data().data()),
                           static_cast<int>(sig.data().size()), ec),
              1);
    EC_KEY_free(ec);

    // The log needs the SO; its size first, then the UTF-8 lines.
    EXPECT_EQ(link.Call(Req(19, s)).rv(), 0u);
    EXPECT_EQ(Login(link, s, CKU_SO, kSoPin), 0u);
    q = Req(45);
    // A capacity of 0 asks only for the size, answered with CKR_BUFFER_TOO_SMALL and out_len.
    q.set_out_capacity(0);
    zerv::Response size = link.Call(q);
    EXPECT_EQ(size.rv(), static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
    ASSERT_GT(size.out_len(), 0u);
    q.set_out_capacity(size.out_len());
    zerv::Response log = link.Call(q);
    ASSERT_EQ(log.rv(), 0u);
    ASSERT_EQ(log.data().size(), size.out_len());
    std::string text = log.data();
    EXPECT_NE(text.find(":Token initialized\n"), std::string::npos) << text;
    EXPECT_NE(text.find(":Bitcoin key imported\n"), std::string::npos) << text;
    size_t line = text.find('\n');
    ASSERT_NE(line, std::string::npos);
    // Each line starts with 14 digits followed by a colon before its text.
    EXPECT_EQ(text.find_first_not_of("0123456789"), 14u);
    EXPECT_EQ(text[14], ':');

    // Option bit 0x1: backup and restore want the button.
    q = Req(61);
    // Sets option bit 0x1 and reads it back through the configuration.
    q.mutable_config()->set_options(1);
    EXPECT_EQ(link.Call(q).rv(), 0u);
    zerv::Response config = link.Call(Req(53));
    EXPECT_EQ(config.config().options(), 1u);
    EXPECT_EQ(e.control("button released"), "ok button released");
    q = Req(59);
    q.set_out_capacity(512 * 1024);
    // With the button released, the backup is refused with 0x1B; once the button is pressed,
    // Backup yields an image.
    EXPECT_EQ(link.Call(q).rv(), 0x1Bu);
    EXPECT_EQ(e.control("button pressed"), "ok button pressed");
    EXPECT_FALSE(Backup(link, 512 * 1024).empty());
}

// --- applications ------------------------------------------------------------------
// Sessions and login belong to the connection that opened them.

struct AppLinkCase {
    // name labels the generated test; tls picks the TLS front, otherwise the plain HID front.
    const char* name;
    bool tls;
};

void PrintTo(const AppLinkCase& c, std::ostream* out) { *out << c.name; }

class EmulatorApplications : public ::testing::TestWithParam<AppLinkCase> {
protected:
    // The emulator is built in the constructor from GetParam, so every test instance gets its own
    // process with exactly one front.
    EmulatorApplications() : e(Options()) {}
    static EmulatorOptions Options()
    {
        EmulatorOptions o;
        o.tls = GetParam().tls;
        o.hid = !GetParam().tls;
        return o;
    }
    std::unique_ptr<Link> Connect()
    {
        if (GetParam().tls)
            return std::make_unique<TlsLink>(e.tlsPort(), e.caFile());
        // Each HID connection enumerates and opens the device again, giving a separate connection
        // to the same emulator.
        return std::make_unique<HidPlainLink>(OpenHid(e));
    }
    uint32_t State(Link& l, uint32_t s)
    {
        zerv::Response r = l.Call(Req(17, s));
        EXPECT_EQ(r.rv(), 0u);
        return r.session_info().state();
    }
    // The session count from token info counts sessions of every connection, which the
    // connection-close check below relies on.
    uint32_t Sessions(Link& l) { return l.Call(Req(34)).token_info().sessions(); }

    EmulatorProcess e;
};

TEST_P(EmulatorApplications, LoginAndSessionsAreTheConnections)
{
    auto a = Connect();
    uint32_t sa = InitializedUserSession(*a);
    CreateData(*a, sa, "secret", "value", true);
    ASSERT_EQ(Find(*a, sa, "secret").size(), 1u);

    auto b = Connect();
    uint32_t sb = OpenRw(*b);
    // B's new session is public even while A is logged in, because login belongs to the
    // connection.
    EXPECT_EQ(State(*b, sb), static_cast<uint32_t>(CKS_RW_PUBLIC_SESSION));
    EXPECT_TRUE(Find(*b, sb, "secret").empty());  // A's login is not B's
    // A's session handle is invalid when used from B, for both queries and closing.
    EXPECT_EQ(b->Call(Req(17, sa)).rv(), static_cast<uint32_t>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(b->Call(Req(12, sa)).rv(), static_cast<uint32_t>(CKR_SESSION_HANDLE_INVALID));

    EXPECT_EQ(Login(*b, sb, CKU_USER, kUserPin), 0u);
    EXPECT_EQ(Find(*b, sb, "secret").size(), 1u);
    EXPECT_EQ(b->Call(Req(19, sb)).rv(), 0u);  // B's logout leaves A logged in
    EXPECT_EQ(State(*a, sa), static_cast<uint32_t>(CKS_RW_USER_FUNCTIONS));

    // B's CloseAllSessions closes B's sessions only.
    uint32_t sb2 = OpenRw(*b);
    // B's close-all removes B's sessions, while A stays logged in.
    EXPECT_EQ(b->Call(Req(14)).rv(), 0u);
    EXPECT_EQ(b->Call(Req(17, sb2)).rv(), static_cast<uint32_t>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(State(*a, sa), static_cast<uint32_t>(CKS_RW_USER_FUNCTIONS));

    // A connection that ends, logged in, takes its sessions and login with it.
    const uint32_t before = Sessions(*a);
    {
        auto c = Connect();
        uint32_t sc = OpenRw(*c);
        OpenRw(*c);
        EXPECT_EQ(Login(*c, sc, CKU_USER, kUserPin), 0u);
        // C's two sessions raise the device-wide count by two before C's connection ends.
        EXPECT_EQ(Sessions(*a), before + 2);
    }
    uint32_t after = Sessions(*a);
    // The emulator sees the end a moment later.
    EXPECT_TRUE(zerv_test::WaitUntil([&] { return (after = Sessions(*a)) == before; },
                                     "the emulator to close the ended connection's sessions"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(State(*a, sa), static_cast<uint32_t>(CKS_RW_USER_FUNCTIONS));
}

// Runs the application tests once over TLS and once over plain HID framing, named by each case's
// name.
INSTANTIATE_TEST_SUITE_P(Links, EmulatorApplications,
                         ::testing::Values(AppLinkCase{"Tls", true}, AppLinkCase{"HidPlain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmulatorTrace, FileIsOwnerOnly)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    ASSERT_NO_FATAL_FAILURE(CheckTokenInfo(link, kSerial));
    struct stat st;
    ASSERT_EQ(::stat(e.traceFile().c_str(), &st), 0);
    // Only the owner may read and write the trace file, with no permission bits for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EmulatorKeys, ExtractableOnlyWhenAsked)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    // -1 leaves CKA_EXTRACTABLE out of the template, 0 sets it false and 1 sets it true; only an
    // explicit true may produce an extractable key.
    for (int asked : {-1, 0, 1}) {
        zerv::Request q = Req(1, s);
        q.mutable_mechanism()->set_type(CKM_AES_KEY_GEN);
        AddUlong(q.mutable_object_template(), CKA_VALUE_LEN, 16);
        if (asked >= 0)
            AddBool(q.mutable_object_template(), CKA_EXTRACTABLE, asked == 1);
        zerv::Response r = link.Call(q);
        ASSERT_EQ(r.rv(), 0u);
        zerv::Request g = Req(16, s);
        g.set_handle(r.handle());
        g.add_object_template()->set_type(CKA_EXTRACTABLE);
        zerv::Response v = link.Call(g);
        ASSERT_EQ(v.attributes_size(), 1);
        EXPECT_EQ(v.attributes(0).bool_value(), asked == 1) << asked;
    }
}

// A single-part call cannot join a multi-part operation: it is refused and,
// as every failed data call, ends the operation.
TEST(EmulatorCrypto, SinglePartCallAfterAnUpdateEndsTheOperation)
{
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    zerv::Request g = Req(1, s);
    g.mutable_mechanism()->set_type(CKM_AES_KEY_GEN);
    AddUlong(g.mutable_object_template(), CKA_VALUE_LEN, 16);
    zerv::Response key = link.Call(g);
    ASSERT_EQ(key.rv(), 0u);
    // Only function 2 carries the mechanism and key handle; every call offers 64 bytes of output
    // room.
    auto call = [&](uint32_t function, const std::string& data) {
        zerv::Request q = Req(function, s);
        if (function == 2) {
            q.mutable_mechanism()->set_type(CKM_AES_ECB);
            q.set_handle(key.handle());
        }
        q.set_data(data);
        q.set_out_capacity(64);
        return link.Call(q);
    };
    ASSERT_EQ(call(2, "").rv(), 0u);                                                             // EncryptInit
    ASSERT_EQ(call(6, std::string(16, 'a')).rv(), 0u);                                           // EncryptUpdate
    EXPECT_EQ(call(3, std::string(16, 'b')).rv(), static_cast<uint32_t>(CKR_OPERATION_ACTIVE));  // Encrypt
    EXPECT_EQ(call(8, "").rv(), static_cast<uint32_t>(CKR_OPERATION_NOT_INITIALIZED));           // EncryptFinal: ended
    // A new operation starts; without an update, the single-part call works.
    ASSERT_EQ(call(2, "").rv(), 0u);
    zerv::Response whole = call(3, std::string(16, 'b'));
    EXPECT_EQ(whole.rv(), 0u);
    EXPECT_EQ(whole.data().size(), 16u);
}

// --- operation rules ---------------------------------------------------------------
// Wire-level sequences of data calls after an Init: each call's result, then
// whether a new Init finds the operation still active. Single-part and
// multi-part calls never mix: a call of the other kind is refused with
// CKR_OPERATION_ACTIVE and, as every error, ends the operation; a length
// query and a buffer too small keep it.

namespace {

// One data call of a sequence: its function, the number of data bytes to send, how output room is
// offered, and the rv expected.
struct WireCall {
    uint32_t function;
    size_t dataLength;
    int capacity;  // -1: none; -2: a length query
    uint32_t rv;
};

struct RuleSequence {
    const char* name;
    // The Init that starts the sequence, and again at the end, probes whether the operation is
    // still active.
    uint32_t init;  // 2 EncryptInit, 21 SignInit, 29 DigestInit
    std::vector<WireCall> calls;
    // Whether the final Init must find the operation still active and be refused.
    bool stillActive;
};

void PrintTo(const RuleSequence& c, std::ostream* os) { *os << c.name; }

class EmulatorOperationRules : public ::testing::TestWithParam<RuleSequence> {};

TEST_P(EmulatorOperationRules, EndWhereTheStandardEndsThem)
{
    const RuleSequence& c = GetParam();
    EmulatorProcess e(TlsOnly());
    TlsLink link(e.tlsPort(), e.caFile());
    uint32_t s = InitializedUserSession(link);
    zerv::Request g = Req(1, s);
    // Signing uses a 32-byte generic secret for HMAC; encryption and digest sequences get a
    // 16-byte AES key.
    g.mutable_mechanism()->set_type(c.init == 21 ? CKM_GENERIC_SECRET_KEY_GEN : CKM_AES_KEY_GEN);
    AddUlong(g.mutable_object_template(), CKA_VALUE_LEN, c.init == 21 ? 32 : 16);
    zerv::Response key = link.Call(g);
    ASSERT_EQ(key.rv(), 0u);
    auto init = [&] {
        zerv::Request q = Req(c.init, s);
        q.mutable_mechanism()->set_type(c.init == 2 ? CKM_AES_ECB : c.init == 21 ? CKM_SHA256_HMAC : CKM_SHA256);
        // A digest operation takes no key, so the handle is set only for encrypt and sign.
        if (c.init != 29)
            q.set_handle(key.handle());
        return link.Call(q).rv();
    };
    ASSERT_EQ(init(), 0u);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        const WireCall& w = c.calls[i];
        zerv::Request q = Req(w.function, s);
        // A data length of 0 leaves the data field unset instead of sending empty bytes.
        if (w.dataLength)
            q.set_data(std::string(w.dataLength, 'd'));
        // -2 sends a length-only query, a value of 0 or more sends that capacity, and -1 sends
        // neither.
        if (w.capacity == -2)
            q.set_length_only(true);
        else if (w.capacity >= 0)
            q.set_out_capacity(static_cast<uint32_t>(w.capacity));
        zerv::Response r = link.Call(q);
        EXPECT_EQ(r.rv(), w.rv) << "call " << i << " (function " << w.function << ")";
    }
    // Re-running the Init shows whether the sequence left the operation active:
    // CKR_OPERATION_ACTIVE if so, 0 if it had ended.
    EXPECT_EQ(init(), c.stillActive ? static_cast<uint32_t>(CKR_OPERATION_ACTIVE) : 0u);
}

constexpr uint32_t kActive = CKR_OPERATION_ACTIVE;
constexpr uint32_t kNotInitialized = CKR_OPERATION_NOT_INITIALIZED;

// In EncryptErrorEndsIt, 15 bytes is not a whole AES block, so the single-part call fails with
// CKR_DATA_LEN_RANGE and ends the operation. In EncryptFinalErrorEndsIt, the 15-byte update
// succeeds and the final call fails. DigestQueryKeepsIt is the only sequence that leaves the
// operation active.
INSTANTIATE_TEST_SUITE_P(
    Sequences, EmulatorOperationRules,
    ::testing::Values(
        RuleSequence{"EncryptQueryThenUpdate", 2, {{3, 16, -2, 0}, {6, 16, 64, kActive}}, false},
        RuleSequence{
            "EncryptQueryThenFinal", 2, {{3, 16, -2, 0}, {8, 0, 64, kActive}, {3, 16, 64, kNotInitialized}}, false},
        RuleSequence{"EncryptTooSmallKeepsIt", 2, {{3, 16, 4, CKR_BUFFER_TOO_SMALL}, {3, 16, 64, 0}}, false},
        RuleSequence{"EncryptErrorEndsIt", 2, {{3, 15, 64, CKR_DATA_LEN_RANGE}, {3, 16, 64, kNotInitialized}}, false},
        RuleSequence{"EncryptFinalErrorEndsIt", 2, {{6, 15, 64, 0}, {8, 0, 64, CKR_DATA_LEN_RANGE}}, false},
        RuleSequence{"EncryptUpdateThenSingle", 2, {{6, 16, 64, 0}, {3, 16, 64, kActive}}, false},
        RuleSequence{"SignTooSmallThenUpdate", 21, {{22, 8, 4, CKR_BUFFER_TOO_SMALL}, {25, 8, -1, kActive}}, false},
        RuleSequence{"SignTooSmallThenFinal", 21, {{22, 8, 4, CKR_BUFFER_TOO_SMALL}, {27, 0, -1, kActive}}, false},
        RuleSequence{
            "SignUpdateThenSingle", 21, {{25, 8, -1, 0}, {22, 8, 64, kActive}, {27, 0, -1, kNotInitialized}}, false},
        RuleSequence{"SignAfterTheEnd", 21, {{22, 8, 64, 0}, {22, 8, 64, kNotInitialized}}, false},
        RuleSequence{"DigestQueryKeepsIt", 29, {{32, 0, -2, 0}, {31, 8, -1, 0}}, true},
        RuleSequence{"DigestFinalEndsIt", 29, {{31, 8, -1, 0}, {32, 0, 64, 0}, {32, 0, 64, kNotInitialized}}, false},
        RuleSequence{
            "DigestKeyErrorEndsIt", 29, {{50, 0, -1, CKR_KEY_HANDLE_INVALID}, {31, 8, -1, kNotInitialized}}, false}),
    [](const ::testing::TestParamInfo<RuleSequence>& info) { return std::string(info.param.name); });

}  // namespace
