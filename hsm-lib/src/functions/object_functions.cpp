// Object and key-management functions. Objects and keys live only on the
// device: each function turns its arguments into one request (several for
// C_GenerateRandom) and copies the answer back; no object state is kept here.

#include "context.h"

#include "codec.h"
#include "session_call.h"
#include "transport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using namespace zerv_functions;

// Random data is drawn in pieces that always fit one device message.
constexpr CK_ULONG kRandomChunk = 1024;
// Handles travel as 4-byte little-endian words; nested attribute records as
// three such words {type, value reference, length}.
constexpr size_t kHandleWord = 4;
constexpr size_t kNestedRecord = 12;

// Assembles the word least significant byte first, so the bytes 01 02 00 00 give 0x0201 = 513
// whatever the host's byte order; p must point at four readable bytes.
uint32_t ReadWord(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The caller sees an array attribute as CK_ATTRIBUTE entries of this ABI; the
// device describes it with 12-byte records. Lengths are given to the caller in
// its own unit so that a buffer sized from a length query holds every entry.
CK_ULONG CallerLength(const CK_ATTRIBUTE& wanted, const DecodedAttribute& decoded)
{
    // Scalar attributes pass through unchanged, and so does the unavailable marker; rescaling the
    // marker would turn it into a length that looks plausible.
    if (!(wanted.type & CKF_ARRAY_ATTRIBUTE) || decoded.length == CK_UNAVAILABLE_INFORMATION)
        return decoded.length;
    // Example: 36 device bytes are 36 / 12 = 3 records, reported as 3 * sizeof(CK_ATTRIBUTE) (72
    // where the entry is 24 bytes); integer division drops a trailing partial record.
    return decoded.length / kNestedRecord * sizeof(CK_ATTRIBUTE);
}

// Writes only type and ulValueLen of each nested entry; each entry's pValue is left as the caller
// set it. CopyAttribute has already checked that the caller's buffer holds this many entries.
void CopyNestedTemplate(CK_ATTRIBUTE& wanted, const DecodedAttribute& decoded)
{
    auto* nested = static_cast<CK_ATTRIBUTE*>(wanted.pValue);
    // A null decoded value yields no records even when a length was decoded, so nothing is read
    // through it.
    size_t records = decoded.value ? decoded.length / kNestedRecord : 0;
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* record = decoded.value + i * kNestedRecord;
        uint32_t length = ReadWord(record + 8);
        nested[i].type = ReadWord(record);
        // The all-ones 32-bit length from the device is widened to the caller's
        // CK_UNAVAILABLE_INFORMATION rather than copied as a number.
        nested[i].ulValueLen = length == 0xFFFFFFFF ? CK_UNAVAILABLE_INFORMATION : length;
    }
}

// Copies one decoded attribute into the caller's entry; returns false when the
// caller's buffer is too small.
bool CopyAttribute(CK_ATTRIBUTE& wanted, const DecodedAttribute& decoded)
{
    // The length is computed in the caller's unit first, so a length query and the later size
    // comparison use the same figure.
    CK_ULONG length = CallerLength(wanted, decoded);
    // A null pValue is a length query: the needed length is reported and the entry counts as
    // satisfied.
    if (!wanted.pValue) {
        wanted.ulValueLen = length;
        return true;
    }
    // An unavailable attribute given a buffer also ends here because there is nothing to copy; the
    // entry is then marked unavailable rather than keeping its buffer size.
    if (length == CK_UNAVAILABLE_INFORMATION || wanted.ulValueLen < length) {
        wanted.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return false;
    }
    // On success ulValueLen shrinks to what was written; for example, a 32-byte buffer receiving a
    // 16-byte value reports 16.
    wanted.ulValueLen = length;
    // A plain value with a null decoded pointer or zero length leaves the caller's buffer
    // untouched but still succeeds.
    if (wanted.type & CKF_ARRAY_ATTRIBUTE)
        CopyNestedTemplate(wanted, decoded);
    else if (decoded.value && length != 0)
        memcpy(wanted.pValue, decoded.value, length);
    return true;
}

// Gives a slot transport the key timeout for the lifetime of this object and
// then puts its previous timeout back, however the call in between ended.
class KeyTimeoutScope {
public:
    // With a null transport the scope does nothing, so the call still goes ahead and no timeout is
    // changed or restored.
    KeyTimeoutScope(ostra::CTransport* transport, int keyTimeout) : m_transport(transport)
    {
        if (!m_transport)
            return;
        // The old timeout is read before it is replaced, so that the destructor restores exactly
        // it.
        m_saved = m_transport->getTimeout();
        m_transport->setTimeout(keyTimeout);
    }
    ~KeyTimeoutScope()
    {
        if (m_transport)
            m_transport->setTimeout(m_saved);
    }
    // Copies are deleted because each copy would restore the timeout again when destroyed,
    // possibly after it has since been changed.
    KeyTimeoutScope(const KeyTimeoutScope&) = delete;
    KeyTimeoutScope& operator=(const KeyTimeoutScope&) = delete;

private:
    ostra::CTransport* m_transport;
    // Read by the destructor only when m_transport is non-null, which is also the only case in
    // which the constructor sets it.
    int m_saved = 0;
};

}  // namespace

CK_RV CContext::CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject)
{
    // The array wraps the caller's template for the encoder; fill binds its address into the
    // request, so it must outlive the whole SessionCall.
    AttributeArray attributes{pTemplate, ulCount};
    return SessionCall(
        *this, "C_CreateObject", zerv_FN_CREATE_OBJECT, hSession, TemplateGiven(pTemplate, ulCount) && phObject,
        [&](zerv_Request& request, zerv_Response&) {
            BindTemplate(request.object_template, &attributes);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            // The handle is written only on a success that carries one; WithRequired then fails a
            // success without a handle with CKR_FUNCTION_FAILED, leaving *phObject unwritten.
            if (response.rv == CKR_OK && response.has_handle)
                *phObject = response.handle;
            return WithRequired(response, response.has_handle);
        });
}

CK_RV CContext::CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    AttributeArray attributes{pTemplate, ulCount};
    CK_RV rv = SessionCall(
        *this, "C_CopyObject", zerv_FN_COPY_OBJECT, hSession, TemplateGiven(pTemplate, ulCount) && phNewObject,
        [&](zerv_Request& request, zerv_Response&) {
            BindTemplate(request.object_template, &attributes);
            SetHandle(request, hObject);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            if (response.rv == CKR_OK && response.has_handle)
                *phNewObject = response.handle;
            return WithRequired(response, response.has_handle);
        });
    // Only the generic failure is logged, which includes a device success that came without the
    // new handle.
    if (rv == CKR_FUNCTION_FAILED)
        log(ostra::LOG_ERROR, "copy obj failed");
    return rv;
}

CK_RV CContext::DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    // The handle is passed by value and is the only argument, so the check is simply true; the
    // device decides whether the handle names an object.
    return SessionCall(*this, "C_DestroyObject", zerv_FN_DESTROY_OBJECT, hSession, true, SendsHandle(hObject),
                       NoOutput);
}

CK_RV CContext::GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return SessionCall(
        *this, "C_GetObjectSize", zerv_FN_GET_OBJECT_SIZE, hSession, pulSize != nullptr,
        [&](zerv_Request& request, zerv_Response&) {
            SetHandle(request, hObject);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            *pulSize = response.has_out_len ? response.out_len : 0;
            // The size is written on every answer, failed ones included, and is 0 when the device
            // sent no length; a success without a length still fails.
            return WithRequired(response, response.has_out_len);
        });
}

CK_RV CContext::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount)
{
    AttributeArray attributes{pTemplate, ulCount};
    // The decode callbacks accumulate attributes here during the device call; the list is freed
    // after SessionCall returns.
    DecodedAttributeList list{};
    bool tooSmall = false;
    bool missing = false;
    CK_RV rv = SessionCall(
        *this, "C_GetAttributeValue", zerv_FN_GET_ATTRIBUTE_VALUE, hSession, TemplateGiven(pTemplate, ulCount),
        [&](zerv_Request& request, zerv_Response& response) {
            // Only the attribute types are sent, not the caller's buffers or lengths; the values
            // come back in the response.
            BindAttributeTypes(request.object_template, &attributes);
            SetHandle(request, hObject);
            // Binding the response's decoder to list is what lets the read step look attributes up
            // by type afterwards.
            BindAttributes(response.attributes, &list);
            return CKR_OK;
        },
        [&](const zerv_Response&) {
            // Also after a decoding failure: what was decoded before it is
            // handed on, and the failure stays the result.
            // An attribute the device did not return is unavailable, never left
            // as the caller had it.
            for (CK_ULONG i = 0; i < ulCount; ++i) {
                // A negative index means the device returned no attribute of this type.
                int found = FindDecodedAttribute(list, pTemplate[i].type);
                if (found < 0) {
                    pTemplate[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    missing = true;
                } else if (!CopyAttribute(pTemplate[i], list.entries[found])) {
                    tooSmall = true;
                }
            }
        });
    // Freed on every result, because the decoder may have filled part of the list even when the
    // call failed.
    FreeDecodedAttributes(list);
    if (rv != CKR_OK)
        return rv;
    // A device failure comes first; then a missing type outranks a small buffer. Example: one
    // unknown type and one short buffer in the same template give CKR_ATTRIBUTE_TYPE_INVALID,
    // although both entries carry CK_UNAVAILABLE_INFORMATION.
    return missing ? CKR_ATTRIBUTE_TYPE_INVALID : tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

CK_RV CContext::SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount)
{
    AttributeArray attributes{pTemplate, ulCount};
    return SessionCall(
        *this, "C_SetAttributeValue", zerv_FN_SET_ATTRIBUTE_VALUE, hSession, TemplateGiven(pTemplate, ulCount),
        [&](zerv_Request& request, zerv_Response&) {
            // Unlike GetAttributeValue, the whole template with its values is sent, and the answer
            // brings nothing back but the result.
            BindTemplate(request.object_template, &attributes);
            SetHandle(request, hObject);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    AttributeArray attributes{pTemplate, ulCount};
    return SessionCall(
        *this, "C_FindObjectsInit", zerv_FN_FIND_OBJECTS_INIT, hSession, TemplateGiven(pTemplate, ulCount),
        [&](zerv_Request& request, zerv_Response&) {
            if (pTemplate)  // without a template the search matches every object
                BindTemplate(request.object_template, &attributes);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG_PTR pulObjectCount)
{
    // The decoder allocates the buffer behind handles; it is released with delete[] once
    // SessionCall returns, whatever the result.
    NewBuffer handles{};
    CK_RV rv = SessionCall(
        *this, "C_FindObjects", zerv_FN_FIND_OBJECTS, hSession, phObject && ulMaxObjectCount != 0 && pulObjectCount,
        [&](zerv_Request& request, zerv_Response& response) {
            // The capacity tells the device how many handles the caller's array takes.
            request.has_out_capacity = true;
            request.out_capacity = static_cast<uint32_t>(ulMaxObjectCount);
            BindNewBuffer(response.data, &handles);
            return CKR_OK;
        },
        [&](const zerv_Response&) {
            // Read runs even when the device failed, so copied stays 0 and *pulObjectCount is 0
            // both for an empty search and for a failed call.
            CK_ULONG copied = 0;
            if (handles.received) {
                // Example: 10 received bytes give 2 handles.
                CK_ULONG available = handles.length / kHandleWord;  // a trailing partial word is ignored
                // Clamped to the caller's array, so more handles than were asked for are never
                // written past ulMaxObjectCount entries.
                copied = std::min(available, ulMaxObjectCount);
                for (CK_ULONG i = 0; i < copied; ++i)
                    phObject[i] = ReadWord(handles.data + i * kHandleWord);
            }
            *pulObjectCount = copied;
        });
    // delete[] on a null pointer does nothing, which covers the case in which no data arrived.
    delete[] handles.data;
    return rv;
}

CK_RV CContext::FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    // Only the session is sent, and the device's result is returned unchanged.
    return SessionCall(*this, "C_FindObjectsFinal", zerv_FN_FIND_OBJECTS_FINAL, hSession, true, NoInput, NoOutput);
}

CK_RV CContext::GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    AttributeArray attributes{pTemplate, ulCount};
    // The && chain reaches HasMissingParameter only after pMechanism is known to be non-null,
    // since it dereferences the mechanism.
    return SessionCall(
        *this, "C_GenerateKey", zerv_FN_GENERATE_KEY, hSession,
        pMechanism && TemplateGiven(pTemplate, ulCount) && phKey && !HasMissingParameter(pMechanism),
        [&](zerv_Request& request, zerv_Response&) {
            request.has_mechanism = true;
            SetMechanismWithoutLength(request.mechanism, pMechanism);
            BindTemplate(request.object_template, &attributes);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            if (response.rv == CKR_OK && response.has_handle)
                *phKey = response.handle;
            return WithRequired(response, response.has_handle);
        });
}

CK_RV CContext::GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    AttributeArray publicAttributes{pPublicKeyTemplate, ulPublicKeyAttributeCount};
    AttributeArray privateAttributes{pPrivateKeyTemplate, ulPrivateKeyAttributeCount};
    // The scope is created in fill and reset in read; holding it in a unique_ptr also restores the
    // timeout when the function returns, should read not be reached.
    std::unique_ptr<KeyTimeoutScope> keyTimeout;
    return SessionCall(
        *this, "C_GenerateKeyPair", zerv_FN_GENERATE_KEY_PAIR, hSession,
        pMechanism && phPublicKey && phPrivateKey && TemplateGiven(pPublicKeyTemplate, ulPublicKeyAttributeCount) &&
            TemplateGiven(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) && !HasMissingParameter(pMechanism),
        [&](zerv_Request& request, zerv_Response&) {
            request.has_mechanism = true;
            SetMechanismWithoutLength(request.mechanism, pMechanism);
            BindTemplate(request.object_template, &publicAttributes);
            BindTemplate(request.private_template, &privateAttributes);
            // Key-pair generation takes far longer than any other call; the
            // session lookup has just named the slot.
            keyTimeout = std::make_unique<KeyTimeoutScope>(SlotTransport(CurrentSlot()), KeyTimeout());
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            // The slot's usual timeout is restored first, before the answer is judged.
            keyTimeout.reset();
            // Both handles are required: with only one present, neither is written and
            // WithRequired fails the call.
            if (response.rv == CKR_OK && response.has_handle && response.has_handle2) {
                *phPublicKey = response.handle;
                *phPrivateKey = response.handle2;
            }
            return WithRequired(response, response.has_handle && response.has_handle2);
        });
}

CK_RV CContext::WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                        CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    // wrapped describes the caller's buffer, with a capacity of 0 when no buffer is given; its
    // length and received fields start empty for the decoder to fill.
    OutRange wrapped{pWrappedKey, pWrappedKey && pulWrappedKeyLen ? static_cast<size_t>(*pulWrappedKeyLen) : 0, 0,
                     false};
    return SessionCall(
        *this, "C_WrapKey", zerv_FN_WRAP_KEY, hSession,
        [&] {
            // pulWrappedKeyLen is required even for a length query, since the length comes back
            // through it.
            if (!pMechanism || !pulWrappedKeyLen || HasMissingParameter(pMechanism))
                return CKR_ARGUMENTS_BAD;
            // A buffer declared as 0 bytes is refused with CKR_BUFFER_TOO_SMALL before the lock is
            // taken or the session is looked up, and no length is reported.
            return pWrappedKey && *pulWrappedKeyLen == 0 ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        },
        [&](zerv_Request& request, zerv_Response& response) {
            logf(ostra::LOG_DEBUG, "Wrap Mechanism: 0x%08lx", static_cast<unsigned long>(pMechanism->mechanism));
            request.has_mechanism = true;
            SetMechanismWithLength(request.mechanism, pMechanism);
            SetHandle(request, hKey);
            // A capacity of 0 asks the device for the wrapped key's length.
            request.has_out_capacity = true;
            // Example: a 256-byte buffer sends a capacity of 256; a null buffer sends 0 and binds
            // no output, so CheckedOutput takes its length-query path.
            request.out_capacity = pWrappedKey ? static_cast<uint32_t>(*pulWrappedKeyLen) : 0;
            request.has_handle2 = true;
            // The wrapping key travels as the second handle, and the key being wrapped as the
            // first.
            request.handle2 = static_cast<uint32_t>(hWrappingKey);
            if (pWrappedKey)
                BindOutput(response.data, &wrapped);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            // On CKR_BUFFER_TOO_SMALL the device's needed length reaches *pulWrappedKeyLen; a
            // CKR_FUNCTION_FAILED judged here but not sent by the device also makes CallAndRead
            // bring the link back in step.
            return CheckedOutput(response, wrapped, pWrappedKey != nullptr, pulWrappedKeyLen);
        });
}

CK_RV CContext::UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                          CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // PKCS#1 v1.5 takes no parameter: whatever the caller passed along is not sent.
    CK_MECHANISM mechanism{};
    // A null pMechanism leaves mechanism zeroed; the check refuses that call before mechanism is
    // ever sent.
    if (pMechanism) {
        mechanism = *pMechanism;
        // Any mechanism with a null parameter pointer also has its length cleared, so a null
        // pointer with a nonzero length is sent as no parameter here instead of being refused as
        // in the other functions.
        if (mechanism.mechanism == CKM_RSA_PKCS || !mechanism.pParameter) {
            mechanism.pParameter = nullptr;
            mechanism.ulParameterLen = 0;
        }
    }
    ByteRange wrapped{pWrappedKey, ulWrappedKeyLen};
    AttributeArray attributes{pTemplate, ulAttributeCount};
    return SessionCall(
        *this, "C_UnwrapKey", zerv_FN_UNWRAP_KEY, hSession,
        [&] {
            if (!pMechanism || !pWrappedKey) {
                log(ostra::LOG_DEBUG, "C_UnwrapKey invalid params - null mech or wrapped key");
                return CKR_ARGUMENTS_BAD;
            }
            // A null template is accepted only with a count of 0, the same rule TemplateGiven
            // applies elsewhere.
            if (!pTemplate && ulAttributeCount != 0) {
                log(ostra::LOG_DEBUG, "C_UnwrapKey invalid params - null template and non-null ulCount.");
                return CKR_ARGUMENTS_BAD;
            }
            if (!phKey) {
                log(ostra::LOG_DEBUG, "C_UnwrapKey invalid params - hKey is NULL.");
                return CKR_ARGUMENTS_BAD;
            }
            return CKR_OK;
        },
        [&](zerv_Request& request, zerv_Response&) {
            logf(ostra::LOG_DEBUG, "Unwrap Mechanism: 0x%08lx", static_cast<unsigned long>(mechanism.mechanism));
            request.has_mechanism = true;
            SetMechanismWithLength(request.mechanism, &mechanism);
            // The wrapped bytes go in the data field, and the unwrapping key is sent as the
            // request handle.
            BindBytes(request.data, &wrapped);
            if (pTemplate)
                BindTemplate(request.object_template, &attributes);
            SetHandle(request, hUnwrappingKey);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            if (response.rv == CKR_OK && response.has_handle)
                *phKey = response.handle;
            // Only device failures are logged; a success without a handle becomes
            // CKR_FUNCTION_FAILED below without this line.
            if (response.rv != CKR_OK)
                logf(ostra::LOG_DEBUG, "C_UnwrapKey rv = 0x%lx", static_cast<unsigned long>(response.rv));
            return WithRequired(response, response.has_handle);
        });
}

CK_RV CContext::DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // Declared outside fill, so it stays alive through the device call that follows fill.
    ByteRange publicData{};
    AttributeArray attributes{pTemplate, ulAttributeCount};
    return SessionCall(
        *this, "C_DeriveKey", zerv_FN_DERIVE_KEY, hSession,
        pMechanism && hBaseKey != 0 && (pTemplate || ulAttributeCount == 0) && phKey &&
            !HasMissingParameter(pMechanism),
        [&](zerv_Request& request, zerv_Response&) {
            // The encoder's result is returned only after the other fields are set; anything other
            // than CKR_OK makes CallOnSession stop before the device call.
            CK_RV rv = EncodeMechanism(request.mechanism, pMechanism, &publicData);
            request.has_mechanism = true;
            if (pTemplate)
                BindTemplate(request.object_template, &attributes);
            SetHandle(request, hBaseKey);
            return rv;
        },
        [&](const zerv_Response& response) {
            if (response.rv == CKR_OK && response.has_handle)
                *phKey = response.handle;
            return WithRequired(response, response.has_handle);
        });
}

CK_RV CContext::SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    // An empty or null seed is refused as bad arguments rather than sent.
    ByteRange seed{pSeed, ulSeedLen};
    return SessionCall(
        *this, "C_SeedRandom", zerv_FN_SEED_RANDOM, hSession, pSeed && ulSeedLen != 0,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &seed);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    // Only the preamble is shared: this call makes several exchanges under one lock, which
    // SessionCall's single exchange cannot express.
    CK_RV rv = Preamble(*this, "C_GenerateRandom", pRandomData != nullptr);
    // A zero length succeeds right after the preamble with no session lookup, so an unknown
    // session handle goes unreported for it.
    if (rv != CKR_OK || ulRandomLen == 0)
        return rv;
    // The mutex is held across all pieces, so no other call's exchange can fall between them.
    Lock lock(ContextMutex());
    for (CK_ULONG offset = 0; offset < ulRandomLen;) {
        // Example: 2500 bytes are drawn as 1024, 1024 and 452.
        CK_ULONG chunk = std::min(kRandomChunk, ulRandomLen - offset);
        // Each piece is decoded straight into its own slice of the caller's buffer.
        OutRange out{pRandomData + offset, chunk, 0, false};
        // The session is looked up again for every piece.
        rv = CallOnSession(
            *this, hSession, zerv_FN_GENERATE_RANDOM,
            [&](zerv_Request& request, zerv_Response& response) {
                request.has_out_capacity = true;
                request.out_capacity = static_cast<uint32_t>(chunk);
                BindOutput(response.data, &out);
                return CKR_OK;
            },
            [&](const zerv_Response& response) {
                // Success only when every byte asked for arrived.
                if (response.rv == CKR_OK && (!out.received || out.length != chunk))
                    return static_cast<CK_RV>(CKR_FUNCTION_FAILED);
                return static_cast<CK_RV>(response.rv);
            });
        // A failed piece ends the call; bytes from earlier pieces stay in the buffer, but the call
        // reports the failure.
        if (rv != CKR_OK)
            return rv;
        offset += chunk;
    }
    return CKR_OK;
}
