// Encryption, decryption, digest, signature and verification. The operation
// state (mechanism, key, data seen so far) lives on the device; each call is
// forwarded as one request, or as bounded chunks for the update functions,
// and the output is copied back.

#include "context.h"

#include "codec.h"
#include "session_call.h"

#include <algorithm>
#include <mutex>

namespace {

using namespace zerv_functions;

// Update data is cut into pieces that always fit one device message.
constexpr CK_ULONG kUpdateChunk = 2000;
// What a signature length query answers without asking the device: room for
// the largest signature any of its keys makes (RSA 4096).
constexpr CK_ULONG kSignatureLengthHint = 512;
// Digest finished without a caller buffer: big enough for SHA-512.
constexpr CK_ULONG kDigestScratch = 64;


void SetLengthOnly(zerv_Request& request)
{
    request.has_length_only = true;
    request.length_only = true;
}

void SetCapacity(zerv_Request& request, CK_ULONG capacity)
{
    request.has_out_capacity = true;
    request.out_capacity = static_cast<uint32_t>(capacity);
}

// A mechanism the init functions can encode: present, and with a parameter
// wherever it claims a parameter length.
bool UsableMechanism(CK_MECHANISM_PTR mechanism)
{
    return mechanism && !HasMissingParameter(mechanism);
}

// EncryptInit and DecryptInit: full mechanism form and the key.
CK_RV CryptInit(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code,
                CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    ByteRange scratch{};
    return SessionCall(
        context, name, code, hSession,
        [&] {
            if (!pMechanism) {
                context.logf(ostra::LOG_DEBUG, "%s invalid params - mechanism is NULL.", name);
                return CKR_ARGUMENTS_BAD;
            }
            if (HasMissingParameter(pMechanism)) {
                context.logf(ostra::LOG_DEBUG, "%s invalid params - mechanism is NULL but param len is not null.",
                             name);
                return CKR_ARGUMENTS_BAD;
            }
            return CKR_OK;
        },
        [&](zerv_Request& request, zerv_Response&) {
            request.has_mechanism = true;
            SetHandle(request, hKey);
            return context.EncodeMechanism(request.mechanism, pMechanism, &scratch);
        },
        NoOutput);
}

// The update functions of digest, sign and verify: consecutive chunks under
// one hold of the context mutex, stopping at the first failure. An empty part
// still goes out, as one request with empty data; a missing part is refused
// unless it is empty.
CK_RV SendChunked(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code,
                  const uint8_t* part, CK_ULONG length)
{
    return Guarded(context, name, part || length == 0, [&] {
        CK_ULONG offset = 0;
        do {
            CK_ULONG chunk = std::min(kUpdateChunk, length - offset);
            ByteRange data{part ? part + offset : kNoBytes, chunk};
            CK_RV rv = CallOnSession(
                context, hSession, code,
                [&](zerv_Request& request, zerv_Response&) {
                    BindBytes(request.data, &data);
                    return CKR_OK;
                },
                NoOutput);
            if (rv != CKR_OK)
                return rv;
            offset += chunk;
        } while (offset < length);
        return static_cast<CK_RV>(CKR_OK);
    });
}

// Encrypt, decrypt and their update and final steps: data in (none for the
// final steps), output into the caller's buffer or a length query.
CK_RV CryptData(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code, CK_BYTE_PTR pIn,
                CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    ByteRange input{pIn, ulInLen};
    OutRange output{pOut, pulOutLen ? static_cast<size_t>(*pulOutLen) : 0, 0, false};
    return SessionCall(
        context, name, code, hSession, pulOutLen && (pIn || ulInLen == 0),
        [&](zerv_Request& request, zerv_Response& response) {
            if (pIn)
                BindBytes(request.data, &input);
            if (!pOut)
                SetLengthOnly(request);
            SetCapacity(request, *pulOutLen);
            if (pOut)
                BindOutput(response.data, &output);
            return CKR_OK;
        },
        [&](const zerv_Response& response) { return CheckedOutput(response, output, pOut != nullptr, pulOutLen); });
}

// SignInit and VerifyInit: short mechanism form with its length, and the key.
CK_RV SignVerifyInit(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code,
                     CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return SessionCall(
        context, name, code, hSession, UsableMechanism(pMechanism),
        [&](zerv_Request& request, zerv_Response&) {
            context.logf(ostra::LOG_DEBUG, "Mechanism: 0x%08lx", static_cast<unsigned long>(pMechanism->mechanism));
            request.has_mechanism = true;
            SetMechanismWithLength(request.mechanism, pMechanism);
            SetHandle(request, hKey);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            if (response.rv != CKR_OK)
                context.logf(ostra::LOG_INFO, "SignVerifyInit returned 0x%lx", static_cast<unsigned long>(response.rv));
        });
}

// Sign and SignFinal: a length query is answered here, so that it leaves the
// device's operation running; otherwise the signature comes back into the
// caller's buffer. `data` is null for SignFinal, which sends no data and no
// capacity (the device answers the whole signature).
CK_RV SignInto(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code, const ByteRange* data,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, bool argumentsValid)
{
    return Guarded(context, name, argumentsValid && pulSignatureLen, [&] {
        if (!pSignature) {
            *pulSignatureLen = kSignatureLengthHint;
            return static_cast<CK_RV>(CKR_OK);
        }
        ByteRange sent = data ? *data : ByteRange{};
        OutRange signature{pSignature, *pulSignatureLen, 0, false};
        return CallOnSession(
            context, hSession, code,
            [&](zerv_Request& request, zerv_Response& response) {
                if (data) {
                    BindBytes(request.data, &sent);
                    SetCapacity(request, *pulSignatureLen);
                }
                BindOutput(response.data, &signature);
                return CKR_OK;
            },
            [&](const zerv_Response& response) {
                return CheckedOutput(response, signature, true, pulSignatureLen);
            });
    });
}

} // namespace

CK_RV CContext::EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return CryptInit(*this, "C_EncryptInit", hSession, zerv_FN_ENCRYPT_INIT, pMechanism, hKey);
}

CK_RV CContext::Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                        CK_ULONG_PTR pulEncryptedDataLen)
{
    return CryptData(*this, "C_Encrypt", hSession, zerv_FN_ENCRYPT, pData, ulDataLen, pEncryptedData,
                     pulEncryptedDataLen);
}

CK_RV CContext::EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return CryptData(*this, "C_EncryptUpdate", hSession, zerv_FN_ENCRYPT_UPDATE, pPart, ulPartLen, pEncryptedPart,
                     pulEncryptedPartLen);
}

CK_RV CContext::EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                             CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return CryptData(*this, "C_EncryptFinal", hSession, zerv_FN_ENCRYPT_FINAL, nullptr, 0, pLastEncryptedPart,
                     pulLastEncryptedPartLen);
}

CK_RV CContext::DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return CryptInit(*this, "C_DecryptInit", hSession, zerv_FN_DECRYPT_INIT, pMechanism, hKey);
}

CK_RV CContext::Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return CryptData(*this, "C_Decrypt", hSession, zerv_FN_DECRYPT, pEncryptedData, ulEncryptedDataLen, pData,
                     pulDataLen);
}

CK_RV CContext::DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return CryptData(*this, "C_DecryptUpdate", hSession, zerv_FN_DECRYPT_UPDATE, pEncryptedPart, ulEncryptedPartLen,
                     pPart, pulPartLen);
}

CK_RV CContext::DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return CryptData(*this, "C_DecryptFinal", hSession, zerv_FN_DECRYPT_FINAL, nullptr, 0, pLastPart, pulLastPartLen);
}

CK_RV CContext::DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return SessionCall(
        *this, "C_DigestInit", zerv_FN_DIGEST_INIT, hSession, UsableMechanism(pMechanism),
        [&](zerv_Request& request, zerv_Response&) {
            request.has_mechanism = true;
            SetMechanismWithoutLength(request.mechanism, pMechanism);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen)
{
    CK_RV rv = Preamble(*this, "C_Digest", pulDigestLen && (pData || ulDataLen == 0));
    if (rv != CKR_OK)
        return rv;
    // Composed from the update and final calls; each takes the context mutex itself.
    if (pData && pDigest) {
        rv = DigestUpdate(hSession, pData, ulDataLen);
        if (rv != CKR_OK)
            return rv;
        return DigestFinal(hSession, pDigest, pulDigestLen);
    }
    if (pData)  // length query: the data is not sent yet
        return DigestFinal(hSession, nullptr, pulDigestLen);

    // No data: the device's digest operation is finished either way, into a
    // scratch buffer when the caller gave none.
    if (pDigest) {
        rv = DigestFinal(hSession, pDigest, pulDigestLen);
    } else {
        CK_BYTE scratch[kDigestScratch];
        CK_ULONG scratchLength = sizeof scratch;
        rv = DigestFinal(hSession, scratch, &scratchLength);
    }
    return pDigest ? rv : CKR_OK;
}

CK_RV CContext::DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SendChunked(*this, "C_DigestUpdate", hSession, zerv_FN_DIGEST_UPDATE, pPart, ulPartLen);
}

CK_RV CContext::DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return SessionCall(*this, "C_DigestKey", zerv_FN_DIGEST_KEY, hSession, true, SendsHandle(hKey), NoOutput);
}

CK_RV CContext::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    bool copyOut = pDigest != nullptr;
    OutRange digest{pDigest, copyOut && pulDigestLen ? static_cast<size_t>(*pulDigestLen) : 0, 0, false};
    return SessionCall(
        *this, "C_DigestFinal", zerv_FN_DIGEST_FINAL, hSession, pulDigestLen != nullptr,
        [&](zerv_Request& request, zerv_Response& response) {
            if (!pDigest)
                SetLengthOnly(request);
            if (copyOut) {
                SetCapacity(request, *pulDigestLen);
                BindOutput(response.data, &digest);
            }
            return CKR_OK;
        },
        [&](const zerv_Response& response) { return CheckedOutput(response, digest, copyOut, pulDigestLen); });
}

CK_RV CContext::SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return SignVerifyInit(*this, "C_SignInit", hSession, zerv_FN_SIGN_INIT, pMechanism, hKey);
}

CK_RV CContext::Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen)
{
    ByteRange data{pData ? pData : kNoBytes, ulDataLen};
    return SignInto(*this, "C_Sign", hSession, zerv_FN_SIGN, &data, pSignature, pulSignatureLen,
                    pData || ulDataLen == 0);
}

CK_RV CContext::SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SendChunked(*this, "C_SignUpdate", hSession, zerv_FN_SIGN_UPDATE, pPart, ulPartLen);
}

CK_RV CContext::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return SignInto(*this, "C_SignFinal", hSession, zerv_FN_SIGN_FINAL, nullptr, pSignature, pulSignatureLen, true);
}

CK_RV CContext::VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return SignVerifyInit(*this, "C_VerifyInit", hSession, zerv_FN_VERIFY_INIT, pMechanism, hKey);
}

CK_RV CContext::Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen)
{
    ByteRange data{pData ? pData : kNoBytes, ulDataLen};
    ByteRange signature{pSignature, ulSignatureLen};
    return SessionCall(
        *this, "C_Verify", zerv_FN_VERIFY, hSession, (pData || ulDataLen == 0) && pSignature,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &data);
            BindBytes(request.data2, &signature);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SendChunked(*this, "C_VerifyUpdate", hSession, zerv_FN_VERIFY_UPDATE, pPart, ulPartLen);
}

CK_RV CContext::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    ByteRange signature{pSignature ? pSignature : kNoBytes, ulSignatureLen};
    return SessionCall(
        *this, "C_VerifyFinal", zerv_FN_VERIFY_FINAL, hSession, pSignature || ulSignatureLen == 0,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &signature);
            return CKR_OK;
        },
        NoOutput);
}
