// Slot, token and session functions. Slot and mechanism queries are answered
// here without the device; the token and session functions are one device
// call each. Argument errors are found before the context mutex is taken and
// before any device traffic.

#include "context.h"

#include "codec.h"
#include "hid_transport.h"
#include "session_call.h"
#include "transport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace zerv_functions;

// Every slot offers the same mechanisms, in this order.
const CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_SHA_1,
    CKM_SHA224,
    CKM_SHA256,
    CKM_SHA384,
    CKM_SHA512,
    CKM_SHA_1_HMAC,
    CKM_SHA224_HMAC,
    CKM_SHA256_HMAC,
    CKM_SHA384_HMAC,
    CKM_SHA512_HMAC,
    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS,
    CKM_RSA_X_509,
    CKM_MD5_RSA_PKCS,
    CKM_SHA1_RSA_PKCS,
    CKM_RSA_PKCS_OAEP,
    CKM_SHA224_RSA_PKCS,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_SHA1_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
    CKM_DES_KEY_GEN,
    CKM_DES3_KEY_GEN,
    CKM_DES_ECB,
    CKM_DES_CBC,
    CKM_DES_CBC_PAD,
    CKM_DES3_ECB,
    CKM_DES3_CBC,
    CKM_DES3_CBC_PAD,
    CKM_DES3_ECB_ENCRYPT_DATA,
    CKM_DES3_CBC_ENCRYPT_DATA,
    CKM_AES_KEY_GEN,
    CKM_AES_ECB,
    CKM_AES_CBC,
    CKM_AES_CBC_PAD,
    CKM_AES_CTR,
    CKM_AES_KEY_WRAP,
    CKM_AES_ECB_ENCRYPT_DATA,
    CKM_AES_CBC_ENCRYPT_DATA,
    CKM_DSA_PARAMETER_GEN,
    CKM_DSA_KEY_PAIR_GEN,
    CKM_DSA,
    CKM_DSA_SHA1,
    CKM_DSA_SHA224,
    CKM_DSA_SHA256,
    CKM_DSA_SHA384,
    CKM_DSA_SHA512,
    CKM_DH_PKCS_KEY_PAIR_GEN,
    CKM_DH_PKCS_PARAMETER_GEN,
    CKM_DH_PKCS_DERIVE,
    CKM_EC_KEY_PAIR_GEN,
    CKM_ECDSA,
    CKM_ECDH1_DERIVE,
};
// The count comes from the array itself, so GetMechanismList always reports exactly what it
// copies; the assertion stops the build whenever an entry is added or removed without the number
// being changed with it.
constexpr CK_ULONG kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];
static_assert(kMechanismCount == 57, "the mechanism list has 57 entries");

// One row of the device's capability table: every mechanism type from first to last, compared by
// numeric value, gets the same key sizes and flags. GetMechanismInfo answers from the first row
// whose range holds the type, so if two rows overlapped, the earlier one would answer.
struct MechanismRange {
    // Both bounds are inclusive; a row for a single mechanism has first equal to last.
    CK_MECHANISM_TYPE first;
    CK_MECHANISM_TYPE last;
    CK_ULONG minKeySize;  // bits for RSA, DSA, DH and EC; bytes for AES and HMAC
    // Same unit as minKeySize; rows for DES, digests and derivation by encryption have 0 for both,
    // meaning no key size applies.
    CK_ULONG maxKeySize;
    // Copied unchanged into CK_MECHANISM_INFO.flags.
    CK_FLAGS flags;
};

// Prime-field curves, named curves and uncompressed points; added to the EC key generation and
// ECDSA rows but not to ECDH1_DERIVE.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// What the device supports of each mechanism. It also knows a few mechanisms
// that the list does not name (DES2 key generation, MD5, MD5-HMAC, AES-CMAC,
// DES ECB/CBC key derivation by encryption).
const MechanismRange kMechanismInfo[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, CKM_RSA_PKCS, 1024, 4096,
     CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_WRAP | CKF_UNWRAP},
    {CKM_RSA_X_509, CKM_RSA_X_509, 1024, 4096, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, 1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, 1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, CKM_SHA224_RSA_PKCS_PSS, 1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_OAEP, 1024, 4096, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP},
    {CKM_DSA_KEY_PAIR_GEN, CKM_DSA_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_DSA, CKM_DSA_SHA512, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_DH_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_DH_PKCS_DERIVE, CKM_DH_PKCS_DERIVE, 1024, 2048, CKF_HW | CKF_DERIVE},
    {CKM_DES_KEY_GEN, CKM_DES_KEY_GEN, 0, 0, CKF_HW | CKF_GENERATE},
    {CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN, 0, 0, CKF_HW | CKF_GENERATE},
    {CKM_DES_ECB, CKM_DES_CBC, 0, 0, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES_CBC_PAD, CKM_DES_CBC_PAD, 0, 0, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES3_ECB, CKM_DES3_CBC, 0, 0, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_DES3_CBC_PAD, CKM_DES3_CBC_PAD, 0, 0, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_MD5, CKM_MD5, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA_1, CKM_SHA_1, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA256, CKM_SHA256, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA224, CKM_SHA224, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA384, CKM_SHA384, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SHA512, CKM_SHA512, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_MD5_HMAC, CKM_MD5_HMAC, 16, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA_1_HMAC, CKM_SHA_1_HMAC, 20, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA224_HMAC, CKM_SHA224_HMAC, 28, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_HMAC, CKM_SHA256_HMAC, 32, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_HMAC, CKM_SHA384_HMAC, 48, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_HMAC, CKM_SHA512_HMAC, 64, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_EC_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN, 192, 521, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_ECDSA, CKM_ECDSA, 192, 521, CKF_HW | CKF_SIGN | CKF_VERIFY | kEcFlags},
    {CKM_ECDH1_DERIVE, CKM_ECDH1_DERIVE, 192, 521, CKF_HW | CKF_DERIVE},
    {CKM_AES_KEY_GEN, CKM_AES_KEY_GEN, 16, 32, CKF_HW | CKF_GENERATE},
    {CKM_AES_ECB, CKM_AES_CBC, 16, 32, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_AES_CBC_PAD, CKM_AES_CTR, 16, 32, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_AES_CMAC, CKM_AES_CMAC, 16, 32, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_DES_ECB_ENCRYPT_DATA, CKM_AES_CBC_ENCRYPT_DATA, 0, 0, CKF_HW | CKF_DERIVE},
    {CKM_DSA_PARAMETER_GEN, CKM_DSA_PARAMETER_GEN, 1024, 2048, CKF_GENERATE},
    {CKM_DH_PKCS_PARAMETER_GEN, CKM_DH_PKCS_PARAMETER_GEN, 1024, 2048, CKF_HW | CKF_GENERATE},
    {CKM_AES_KEY_WRAP, CKM_AES_KEY_WRAP, 16, 0x80000000, CKF_HW | CKF_WRAP | CKF_UNWRAP},
};

// Copies the received bytes of a text field and fills the rest with blanks,
// as PKCS#11 requires of the fixed-size texts in CK_TOKEN_INFO.
template <typename Bytes>
void CopyText(CK_UTF8CHAR* dest, size_t size, const Bytes& received)
{
    // n is the smaller of the field size and the received length, so a longer text is cut and a
    // shorter one padded. For example, a 32-byte field with 5 received bytes gets those 5 bytes
    // and 27 blanks. No terminating zero is written, since the fields are fixed-width.
    size_t n = std::min<size_t>(size, received.size);
    memcpy(dest, received.bytes, n);
    memset(dest + n, ' ', size - n);
}

// The device's 32-bit "unavailable" value is CK_UNAVAILABLE_INFORMATION on this platform.
CK_ULONG Count(uint32_t value) { return value == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : value; }

// "Zerv" or "Tolvik" for a HID device that says so, "Unknown" for any other
// HID device (and before the first open, when the product is still empty);
// an empty string for a transport that is not HID.
std::string HidProduct(ostra::CTransport* transport)
{
    // A missing transport is treated like a non-HID one.
    if (!transport || strcmp(transport->name(), "HID") != 0)
        return "";
    // A transport that calls itself HID but is not a CHIDTransport gets an empty product here and
    // so reports "Unknown".
    auto* hid = dynamic_cast<ostra::CHIDTransport*>(transport);
    std::string product = hid ? hid->product() : "";
    return product == "Zerv" || product == "Tolvik" ? product : "Unknown";
}

// Closes one session of this process; with the context mutex held. The handle
// is gone for the provider even when the device refused.
CK_RV CloseMappedSession(CContext& context, CK_SESSION_HANDLE hSession)
{
    CK_RV rv = CallOnSession(context, hSession, zerv_FN_CLOSE_SESSION, NoInput, NoOutput);
    // The handle leaves the map whatever rv is, so a failed close leaves no entry that
    // CloseSlotSessions would try again.
    context.UnmapSession(hSession);
    return rv;
}

// Opens the slot's transport when it is closed; false, logged, when the
// device cannot be reached: the slot then holds no token.
bool TokenReachable(CContext& context, ostra::CTransport* transport)
{
    // This may open the device as a side effect of a query; a transport that is already open is
    // left as it is.
    try {
        if (!transport->isOpen())
            transport->open();
        return true;
    } catch (const std::exception& e) {
        context.log(ostra::LOG_ERROR, e.what());
        return false;
    }
}

// A failed call may leave a partly decoded TokenInfo behind: copy only a good answer.
CK_RV CopyTokenInfo(const zerv_Response& response, CK_TOKEN_INFO_PTR pInfo)
{
    if (response.rv == CKR_OK && response.has_token_info) {
        const zerv_TokenInfo& info = response.token_info;
        CopyText(pInfo->label, sizeof pInfo->label, info.label);
        CopyText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, info.manufacturer);
        CopyText(pInfo->model, sizeof pInfo->model, info.model);
        CopyText(pInfo->serialNumber, sizeof pInfo->serialNumber, info.serial);
        CopyText(pInfo->utcTime, sizeof pInfo->utcTime, info.utc);
        pInfo->flags = info.flags;
        // Count turns the device's 32-bit "unavailable" marker into CK_UNAVAILABLE_INFORMATION.
        // The PIN lengths below are copied without that mapping.
        pInfo->ulMaxSessionCount = Count(info.max_sessions);
        pInfo->ulSessionCount = Count(info.sessions);
        pInfo->ulMaxRwSessionCount = Count(info.max_rw_sessions);
        pInfo->ulRwSessionCount = Count(info.rw_sessions);
        pInfo->ulMaxPinLen = info.max_pin;
        pInfo->ulMinPinLen = info.min_pin;
        pInfo->ulTotalPublicMemory = Count(info.total_public_mem);
        pInfo->ulFreePublicMemory = Count(info.free_public_mem);
        pInfo->ulTotalPrivateMemory = Count(info.total_private_mem);
        pInfo->ulFreePrivateMemory = Count(info.free_private_mem);
        // The versions are narrowed to a byte, so a value above 255 keeps only its low 8 bits.
        pInfo->hardwareVersion.major = static_cast<CK_BYTE>(info.hw_major);
        pInfo->hardwareVersion.minor = static_cast<CK_BYTE>(info.hw_minor);
        pInfo->firmwareVersion.major = static_cast<CK_BYTE>(info.fw_major);
        pInfo->firmwareVersion.minor = static_cast<CK_BYTE>(info.fw_minor);
    }
    return WithRequired(response, response.has_token_info);
}

}  // namespace

CK_RV CContext::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    // A null pulCount is reported by Preamble before the mutex is taken.
    CK_RV rv = Preamble(*this, "C_GetSlotList", pulCount != nullptr);
    if (rv != CKR_OK)
        return rv;
    Lock lock(ContextMutex());
    // Asked for slots with a token, a slot whose device cannot be reached is left out.
    std::vector<CK_SLOT_ID> slots;
    // Slot IDs are simply the indices 0 to m_slots.size()-1.
    for (size_t i = 0; i < m_slots.size(); ++i) {
        ostra::CTransport* transport = SlotTransport(static_cast<int32_t>(i));
        // With tokenPresent false, every slot is listed and no device is touched. With it true,
        // each slot's transport is opened if it is closed, and a slot whose open throws is left
        // out.
        if (!tokenPresent || (transport && TokenReachable(*this, transport)))
            slots.push_back(i);
    }
    CK_ULONG count = static_cast<CK_ULONG>(slots.size());
    // A null list is a size query: only the count is written.
    if (!pSlotList) {
        *pulCount = count;
        return CKR_OK;
    }
    // As PKCS#11 requires, the count is written even when the buffer is too small. For example,
    // with room 1 and two slots, *pulCount becomes 2, CKR_BUFFER_TOO_SMALL is returned and nothing
    // is copied.
    CK_ULONG room = *pulCount;
    *pulCount = count;
    if (room < count)
        return CKR_BUFFER_TOO_SMALL;
    std::copy(slots.begin(), slots.end(), pSlotList);
    return CKR_OK;
}

CK_RV CContext::GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    CK_RV rv = Preamble(*this, "C_GetSlotInfo", pInfo != nullptr);
    if (rv != CKR_OK)
        return rv;
    // An ID that maps to no slot yields a null transport.
    ostra::CTransport* transport = SlotTransport(SlotIndex(slotID));
    if (!transport)
        return CKR_SLOT_ID_INVALID;
    // A device that cannot be opened is a slot without a token; its texts
    // and versions are filled all the same.
    pInfo->flags = TokenReachable(*this, transport) ? CKF_TOKEN_PRESENT : 0;
    std::string product = HidProduct(transport);
    // A non-HID transport gives "Zerv", an unrecognised HID device "Unknown", and a known one its
    // product plus " USB", e.g. "Tolvik USB".
    std::string description = product.empty() ? "Zerv" : product == "Unknown" ? product : product + " USB";
    CopyPadded(pInfo->slotDescription, sizeof pInfo->slotDescription, description.c_str());
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "USB");
    // The versions are fixed values, the same for every device.
    pInfo->hardwareVersion.major = 2;
    pInfo->hardwareVersion.minor = 0;
    pInfo->firmwareVersion.major = 0;
    pInfo->firmwareVersion.minor = 0;
    return CKR_OK;
}

CK_RV CContext::GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return SlotCall(
        *this, "C_GetTokenInfo", zerv_FN_GET_TOKEN_INFO, SlotIndex(slotID),
        [&] {
            if (!pInfo)
                return CKR_ARGUMENTS_BAD;
            // Cleared first, so on every failure path before the device answers, the record shows
            // no flags rather than whatever the caller left in it.
            pInfo->flags = 0;
            CK_SLOT_INFO slotInfo{};
            // Token presence is decided by trying to open the slot's device. An invalid slot ID
            // passes on GetSlotInfo's CKR_SLOT_ID_INVALID, and an unreachable device gives
            // CKR_TOKEN_NOT_PRESENT.
            CK_RV rv = GetSlotInfo(slotID, &slotInfo);
            if (rv != CKR_OK)
                return rv;
            return slotInfo.flags & CKF_TOKEN_PRESENT ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
        },
        NoInput, [&](const zerv_Response& response) { return CopyTokenInfo(response, pInfo); });
}

CK_RV CContext::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    // Validity is not decided by Preamble here: the slot is checked before pulCount, so a bad slot
    // ID wins over a null count.
    CK_RV rv = Preamble(*this, "C_GetMechanismList", true);
    if (rv != CKR_OK)
        return rv;
    Lock lock(ContextMutex());
    if (!SlotTransport(SlotIndex(slotID)))
        return CKR_SLOT_ID_INVALID;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    // A null list is a size query that returns 57.
    if (!pMechanismList) {
        *pulCount = kMechanismCount;
        return CKR_OK;
    }
    // For example, room 10 gives *pulCount 57 and CKR_BUFFER_TOO_SMALL with nothing copied.
    CK_ULONG room = *pulCount;
    *pulCount = kMechanismCount;
    if (room < kMechanismCount)
        return CKR_BUFFER_TOO_SMALL;
    std::copy(std::begin(kMechanisms), std::end(kMechanisms), pMechanismList);
    return CKR_OK;
}

CK_RV CContext::GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    CK_RV rv = Preamble(*this, "C_GetMechanismInfo", pInfo != nullptr);
    if (rv != CKR_OK)
        return rv;
    if (!SlotTransport(SlotIndex(slotID)))
        return CKR_SLOT_ID_INVALID;
    // A linear search in table order; a type that falls in no row's range reaches the warning
    // below.
    for (const MechanismRange& entry : kMechanismInfo) {
        if (type < entry.first || type > entry.last)
            continue;
        pInfo->ulMinKeySize = entry.minKeySize;
        pInfo->ulMaxKeySize = entry.maxKeySize;
        pInfo->flags = entry.flags;
        // The smaller device generates RSA keys of at most 2048 bits.
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN && IsTolvikSlot(slotID))
            pInfo->ulMaxKeySize = 2048;
        return CKR_OK;
    }
    // The type is printed as eight hex digits, e.g. 0x1234 logs as 0x00001234.
    logf(ostra::LOG_WARN, "Mechanism not supported: 0x%08lx", static_cast<unsigned long>(type));
    return CKR_MECHANISM_INVALID;
}

CK_RV CContext::InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    int32_t slot = SlotIndex(slotID);
    ByteRange pin{pPin, ulPinLen};
    // The label is always bound as 32 bytes, the width of a PKCS#11 token label, so pLabel must
    // point to 32 blank-padded bytes.
    ByteRange label{pLabel, 32};
    return SlotCall(
        *this, "C_InitToken", zerv_FN_INIT_TOKEN, slot,
        [&] {
            if (!SlotTransport(slot))
                return CKR_SLOT_ID_INVALID;
            // A zero-length PIN is refused here, before any device traffic.
            if (!pPin || !pLabel || ulPinLen == 0)
                return CKR_ARGUMENTS_BAD;
            CK_SLOT_INFO slotInfo{};
            CK_RV rv = GetSlotInfo(slotID, &slotInfo);
            if (rv != CKR_OK)
                return rv;
            // A slot without a reachable device answers CKR_ARGUMENTS_BAD here, not
            // CKR_TOKEN_NOT_PRESENT as in GetTokenInfo.
            return slotInfo.flags & CKF_TOKEN_PRESENT ? CKR_OK : CKR_ARGUMENTS_BAD;
        },
        [&](zerv_Request& request, zerv_Response&) {
            // The PIN travels in data and the label in data2.
            BindBytes(request.data, &pin);
            BindBytes(request.data2, &label);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    static const uint8_t kEmpty = 0;
    // A null PIN with length 0 becomes an empty range over a static byte, so the binding always
    // has an address. For example, (nullptr, 0) sends no bytes, while (nullptr, 4) fails the
    // validity test passed to SessionCall.
    ByteRange pin{pPin ? pPin : &kEmpty, pPin ? ulPinLen : 0};
    return SessionCall(
        *this, "C_InitPIN", zerv_FN_INIT_PIN, hSession, pPin || ulPinLen == 0,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &pin);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                       CK_ULONG ulNewLen)
{
    ByteRange oldPin{pOldPin, ulOldLen};
    ByteRange newPin{pNewPin, ulNewLen};
    // Only the two pointers are tested; zero lengths pass through to the device.
    return SessionCall(
        *this, "C_SetPIN", zerv_FN_SET_PIN, hSession, pOldPin && pNewPin,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &oldPin);
            BindBytes(request.data2, &newPin);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    int32_t slot = SlotIndex(slotID);
    auto check = [&] {
        // PKCS#11 requires CKF_SERIAL_SESSION in every call, so a call without it is refused
        // before the slot is looked at.
        if (!(flags & CKF_SERIAL_SESSION))
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        return phSession ? CKR_OK : CKR_ARGUMENTS_BAD;
    };
    return Guarded(*this, "C_OpenSession", check, [&] {
        // The slot is checked inside Guarded, after the argument check, so a bad flag or a null
        // phSession wins over a bad slot ID.
        if (!SlotTransport(slot))
            return static_cast<CK_RV>(CKR_SLOT_ID_INVALID);
        return CallOnSlot(
            *this, slot, zerv_FN_OPEN_SESSION,
            [&](zerv_Request& request, zerv_Response&) {
                // The whole session flags word travels in the user-type field.
                request.has_user_type = true;
                request.user_type = static_cast<uint32_t>(flags);
                return CKR_OK;
            },
            [&](const zerv_Response& response) {
                // The handle reaches the caller and the session map only on a success that carries
                // one. The map is what lets CloseSlotSessions and SessionSlot find the session
                // later.
                if (response.rv == CKR_OK && response.has_handle) {
                    *phSession = response.handle;
                    MapSession(response.handle, slot);
                }
                return WithRequired(response, response.has_handle);
            });
    });
}

CK_RV CContext::CloseSession(CK_SESSION_HANDLE hSession)
{
    return Guarded(*this, "C_CloseSession", true, [&] { return CloseMappedSession(*this, hSession); });
}

CK_RV CContext::CloseAllSessions(CK_SLOT_ID slotID)
{
    return Guarded(*this, "C_CloseAllSessions", true, [&] {
        int32_t slot = SlotIndex(slotID);
        // An ID that maps to no slot gives CKR_SLOT_ID_INVALID and closes nothing.
        return SlotTransport(slot) ? CloseSlotSessions(slot) : static_cast<CK_RV>(CKR_SLOT_ID_INVALID);
    });
}

CK_RV CContext::CloseSlotSessions(int32_t slot)
{
    // Only this process's sessions: each is closed by its handle, so that other
    // applications using the same device keep theirs, whatever the device
    // does with a request to close all of them.
    std::vector<CK_SESSION_HANDLE> mine;
    // Handles are collected first because CloseMappedSession removes each from m_sessions, which
    // would change the map during the loop.
    for (const auto& [handle, sessionSlot] : m_sessions)
        if (sessionSlot == slot)
            mine.push_back(static_cast<CK_SESSION_HANDLE>(handle));
    CK_RV result = CKR_OK;
    for (CK_SESSION_HANDLE handle : mine) {
        // Every session is tried, and every handle is unmapped. Only the first error is kept: with
        // handles 3, 7 and 9, if 7 fails with CKR_DEVICE_ERROR and 9 with CKR_GENERAL_ERROR, the
        // result is CKR_DEVICE_ERROR.
        CK_RV rv = CloseMappedSession(*this, handle);
        // A session the device no longer knows (a reconnected link) is closed already.
        if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID && result == CKR_OK)
            result = rv;
    }
    return result;
}

CK_RV CContext::GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return SessionCall(
        *this, "C_GetSessionInfo", zerv_FN_GET_SESSION_INFO, hSession,
        [&] {
            // Handle 0 is CK_INVALID_HANDLE in PKCS#11 and is refused before any device traffic.
            if (hSession == 0)
                return CKR_SESSION_HANDLE_INVALID;
            return pInfo ? CKR_OK : CKR_ARGUMENTS_BAD;
        },
        [&](zerv_Request&, zerv_Response&) {
            // These defaults are set before the request is sent. slotID comes from this process's
            // session map, not from the device.
            pInfo->flags = CKF_SERIAL_SESSION;
            pInfo->state = 0;
            pInfo->slotID = static_cast<CK_SLOT_ID>(SessionSlot(hSession));
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            // The state, flags and device error overwrite the defaults only on a good answer that
            // carries session info.
            if (response.rv == CKR_OK && response.has_session_info) {
                pInfo->state = response.session_info.state;
                pInfo->flags = response.session_info.flags;
                pInfo->ulDeviceError = response.session_info.device_err;
            }
            return WithRequired(response, response.has_session_info);
        });
}

CK_RV CContext::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    ByteRange pin{pPin, ulPinLen};
    // Only the PIN pointer is tested; userType goes to the device as given.
    return SessionCall(
        *this, "C_Login", zerv_FN_LOGIN, hSession, pPin != nullptr,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &pin);
            request.has_user_type = true;
            request.user_type = static_cast<uint32_t>(userType);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::Logout(CK_SESSION_HANDLE hSession)
{
    // Logout sends nothing but the session handle.
    return SessionCall(*this, "C_Logout", zerv_FN_LOGOUT, hSession, true, NoInput, NoOutput);
}

// A slot that is not HID, has no transport or reports another product is not a Tolvik slot.
bool CContext::IsTolvikSlot(CK_SLOT_ID slot) { return HidProduct(SlotTransport(SlotIndex(slot))) == "Tolvik"; }
