// Device answers into every response shape, through the provider's own
// CContext methods over an in-memory transport. The caller's side (buffer
// capacities, null buffers, attribute templates of varied sizes) is also
// chosen by the input, so the decode callbacks see every combination of what
// the caller offers and what the device claims. AddressSanitizer sees every
// caller buffer at its exact size.
//
// Input: one byte choosing the call, 16 shape bytes for the caller's side,
// then the device's answers in order, each a 2-byte little-endian length and
// its bytes (an empty answer is a device that sends nothing). When the
// answers run out the transport delivers nothing, which ends the multi-call
// loops (backup, restore).

#include "answer_transport.h"
#include "context.h"
#include "fuzz_support.h"

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace {

using zerv_fuzz::Input;

constexpr CK_SESSION_HANDLE kSession = 7;
constexpr CK_OBJECT_HANDLE kObject = 11;

std::deque<std::string> g_answers;

// Hands out the queued answers in order.
const std::string* NextAnswer()
{
    static std::string current;
    if (g_answers.empty())
        return nullptr;
    current = std::move(g_answers.front());
    g_answers.pop_front();
    return &current;
}

ostra::CTransport* CreateAnswerTransport(uint64_t, CContext*) { return new zerv_fuzz::AnswerTransport(NextAnswer); }

std::vector<uint64_t> OneSlot(CContext*) { return {0}; }

// Caller buffer capacities; index 0 is a null buffer (a length query).
const size_t kCapacities[16] = {0, 0, 1, 3, 4, 8, 16, 20, 64, 128, 255, 256, 1024, 2047, 2048, 4096};

// A caller's output buffer of exactly the chosen size (null for index 0).
struct OutBuffer {
    explicit OutBuffer(uint8_t choice)
    {
        size_t index = choice & 15;
        capacity = kCapacities[index];
        if (index != 0)
            data.reset(new uint8_t[capacity ? capacity : 1]);
        length = capacity;
    }
    CK_BYTE_PTR ptr() { return data.get(); }
    std::unique_ptr<uint8_t[]> data;
    size_t capacity;
    CK_ULONG length;
};

const CK_ATTRIBUTE_TYPE kTypes[16] = {
    CKA_CLASS,    CKA_TOKEN,     CKA_PRIVATE, CKA_LABEL,           CKA_VALUE,        CKA_KEY_TYPE,
    CKA_ID,       CKA_SENSITIVE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS, CKA_EC_PARAMS,
    CKA_EC_POINT, CKA_VALUE_LEN, CKA_SIGN,    0x80000002,
};

// A template of up to 15 attributes: type from the low nibble of each shape
// byte, value buffer size from the high nibble (index 0: null pValue).
struct Template {
    Template(const std::string& shape, size_t first)
    {
        size_t count = shape.empty() ? 0 : static_cast<uint8_t>(shape[first]) % 16;
        for (size_t i = 0; i < count && first + 1 + i < shape.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(shape[first + 1 + i]);
            size_t index = b >> 4;
            size_t size = kCapacities[index];
            CK_ATTRIBUTE a{kTypes[b & 15], nullptr, static_cast<CK_ULONG>(size)};
            if (index != 0) {
                buffers.emplace_back(new uint8_t[size ? size : 1]);
                memset(buffers.back().get(), b, size ? size : 1);
                a.pValue = buffers.back().get();
            }
            attributes.push_back(a);
        }
    }
    CK_ATTRIBUTE_PTR ptr() { return attributes.empty() ? nullptr : attributes.data(); }
    CK_ULONG count() const { return attributes.size(); }
    std::vector<CK_ATTRIBUTE> attributes;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
};

struct Call {
    CContext& cx;
    std::string shape;  // 16 bytes (zero-padded)
    uint8_t at(size_t i) const { return static_cast<uint8_t>(shape[i]); }
};

void Crypt(Call& c, CK_RV (CContext::*fn)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
{
    OutBuffer in(c.at(1)), out(c.at(2));
    if (in.ptr())
        memset(in.ptr(), 0x5A, in.capacity);
    (c.cx.*fn)(kSession, in.ptr(), in.capacity, out.ptr(), &out.length);
}

void Final(Call& c, CK_RV (CContext::*fn)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
{
    OutBuffer out(c.at(1));
    (c.cx.*fn)(kSession, out.ptr(), &out.length);
}

CK_MECHANISM RsaMechanism() { return CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0}; }

const std::vector<std::function<void(Call&)>> kCalls = {
    [](Call& c) {
        CK_TOKEN_INFO info;
        c.cx.GetTokenInfo(0, &info);
    },
    [](Call& c) {
        CK_SESSION_INFO info;
        c.cx.GetSessionInfo(kSession, &info);
    },
    [](Call& c) {
        CK_SESSION_HANDLE handle = 0;
        if (c.cx.OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle) == CKR_OK &&
            handle != kSession)
            c.cx.UnmapSession(handle);
    },
    [](Call& c) {
        size_t n = kCapacities[c.at(1) & 15];
        std::unique_ptr<CK_MECHANISM_TYPE[]> list((c.at(1) & 15) ? new CK_MECHANISM_TYPE[n ? n : 1] : nullptr);
        CK_ULONG count = n;
        c.cx.GetMechanismList(0, list.get(), &count);
    },
    [](Call& c) {
        CK_MECHANISM_INFO info;
        c.cx.GetMechanismInfo(0, CKM_RSA_PKCS, &info);
    },
    [](Call& c) {
        Template t(c.shape, 1);
        c.cx.GetAttributeValue(kSession, kObject, t.ptr(), t.count());
    },
    [](Call& c) {
        size_t n = kCapacities[c.at(1) & 15];
        std::unique_ptr<CK_OBJECT_HANDLE[]> handles((c.at(1) & 15) ? new CK_OBJECT_HANDLE[n ? n : 1] : nullptr);
        CK_ULONG count = 0;
        c.cx.FindObjects(kSession, handles.get(), n, &count);
    },
    [](Call& c) { Crypt(c, &CContext::Sign); },
    [](Call& c) { Final(c, &CContext::SignFinal); },
    [](Call& c) { Crypt(c, &CContext::Encrypt); },
    [](Call& c) { Crypt(c, &CContext::Decrypt); },
    [](Call& c) { Crypt(c, &CContext::EncryptUpdate); },
    [](Call& c) { Crypt(c, &CContext::DecryptUpdate); },
    [](Call& c) { Final(c, &CContext::EncryptFinal); },
    [](Call& c) { Final(c, &CContext::DecryptFinal); },
    [](Call& c) { Crypt(c, &CContext::Digest); },
    [](Call& c) { Final(c, &CContext::DigestFinal); },
    [](Call& c) {
        uint8_t data[32] = {1}, signature[256] = {2};
        c.cx.Verify(kSession, data, sizeof data, signature, sizeof signature);
    },
    [](Call& c) {
        OutBuffer out(c.at(1));
        c.cx.GenerateRandom(kSession, out.ptr(), out.capacity);
    },
    [](Call& c) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Template pub(c.shape, 1), priv(c.shape, 8);
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        c.cx.GenerateKeyPair(kSession, &mechanism, pub.ptr(), pub.count(), priv.ptr(), priv.count(), &hPub, &hPriv);
    },
    [](Call& c) {
        CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
        Template t(c.shape, 1);
        CK_OBJECT_HANDLE key = 0;
        c.cx.GenerateKey(kSession, &mechanism, t.ptr(), t.count(), &key);
    },
    [](Call& c) {
        Template t(c.shape, 1);
        CK_OBJECT_HANDLE object = 0;
        c.cx.CreateObject(kSession, t.ptr(), t.count(), &object);
    },
    [](Call& c) {
        Template t(c.shape, 1);
        CK_OBJECT_HANDLE object = 0;
        c.cx.CopyObject(kSession, kObject, t.ptr(), t.count(), &object);
    },
    [](Call& c) {
        CK_MECHANISM mechanism{CKM_AES_KEY_WRAP, nullptr, 0};
        OutBuffer out(c.at(1));
        c.cx.WrapKey(kSession, &mechanism, kObject, kObject + 1, out.ptr(), &out.length);
    },
    [](Call& c) {
        CK_MECHANISM mechanism{CKM_AES_KEY_WRAP, nullptr, 0};
        uint8_t wrapped[40] = {3};
        Template t(c.shape, 1);
        CK_OBJECT_HANDLE key = 0;
        c.cx.UnwrapKey(kSession, &mechanism, kObject, wrapped, sizeof wrapped, t.ptr(), t.count(), &key);
    },
    [](Call& c) {
        uint8_t point[65] = {4};
        CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, sizeof point, point};
        CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
        Template t(c.shape, 1);
        CK_OBJECT_HANDLE key = 0;
        c.cx.DeriveKey(kSession, &mechanism, kObject, t.ptr(), t.count(), &key);
    },
    [](Call& c) {
        CK_ULONG size = 0;
        c.cx.GetObjectSize(kSession, kObject, &size);
    },
    [](Call& c) {
        TokenConfigRecord record{1, 8, 0, 0, 0, 0, 0};
        c.cx.GetTokenConfig(0, &record);
    },
    [](Call& c) {
        OutBuffer out(c.at(1));
        uint32_t length = static_cast<uint32_t>(out.capacity);
        c.cx.BackupStorage(0, out.ptr(), &length);
    },
    [](Call& c) {
        std::vector<uint8_t> image(static_cast<size_t>(c.at(1)) * 32 + 1, 0xB5);
        c.cx.RestoreStorage(0, image.data(), static_cast<uint32_t>(image.size()));
    },
    [](Call& c) {
        OutBuffer out(c.at(1));
        uint32_t length = static_cast<uint32_t>(out.capacity);
        c.cx.ReadLogEntries(0, out.ptr(), &length);
    },
    [](Call& c) {
        CK_OBJECT_HANDLE key = 0;
        c.cx.HasBitcoinKey(kSession, &key);
    },
    [](Call& c) {
        uint32_t path[3] = {0x8000002C, 0x80000000, 1};
        OutBuffer out(c.at(1));
        uint32_t length = static_cast<uint32_t>(out.capacity);
        c.cx.GetBitcoinPub(kSession, path, c.at(2) % 4, out.ptr(), &length);
    },
    [](Call& c) {
        uint32_t path[2] = {0x8000002C, 7};
        uint8_t hash[32] = {9};
        OutBuffer out(c.at(1));
        uint32_t length = static_cast<uint32_t>(out.capacity);
        c.cx.SignBitcoinHash(kSession, hash, sizeof hash, path, 2, out.ptr(), &length);
    },
    [](Call& c) {
        std::string pin = zerv_test::kUserPin;
        c.cx.Login(kSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    },
    [](Call& c) {
        CK_MECHANISM mechanism = RsaMechanism();
        c.cx.SignInit(kSession, &mechanism, kObject);
    },
    [](Call& c) {
        // Removes the handle whatever the device answers; the next input maps it again.
        c.cx.CloseSession(kSession);
        c.cx.MapSession(kSession, 0);
    },
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zerv_fuzz::EnterScratchDirectory();
    CContext* cx = CContext::GetInstance();
    cx->SetSlotEnumerator(OneSlot);
    cx->SetTransportFactory(CreateAnswerTransport);
    if (cx->Initialize(nullptr) != CKR_OK)
        zerv_fuzz::Fail("C_Initialize over the in-memory transport");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    CContext* cx = CContext::GetInstance();
    Call call{*cx, in.bytes(17)};
    call.shape.resize(17, '\0');
    size_t index = call.at(0) % kCalls.size();
    call.shape.erase(0, 1);
    g_answers.clear();
    while (!in.empty())
        g_answers.push_back(in.chunk());

    cx->MapSession(kSession, 0);
    kCalls[index](call);

    // Whatever the device said, the provider keeps its one slot and the
    // session (C_CloseSession's own removal is put back above).
    if (cx->SlotCount() != 1 || !cx->SlotTransport(0))
        zerv_fuzz::Fail("the slot map changed");
    if (cx->SessionSlot(kSession) != 0)
        zerv_fuzz::Fail("the session map lost a session");
    return 0;
}
