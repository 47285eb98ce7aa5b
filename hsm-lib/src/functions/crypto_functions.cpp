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

// EncryptInit and DecryptInit: full mechanism form and the key.
CK_RV CryptInit(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hKey)
{
    Lock lock(CContext::ContextMutex());
    ByteRange scratch{};
    return CallOnSession(
        context, hSession, code,
        [&](zerv_Request& request, zerv_Response&) {
            request.has_mechanism = true;
            SetHandle(request, hKey);
            return context.EncodeMechanism(request.mechanism, pMechanism, &scratch);
        },
        NoOutput);
}

// The update functions of digest, sign and verify: consecutive chunks under
// one hold of the context mutex, stopping at the first failure. An empty part
// still goes out, as one request with empty data.
CK_RV SendChunked(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code, const uint8_t* part,
                  CK_ULONG length)
{
    Lock lock(CContext::ContextMutex());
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
    return CKR_OK;
}

} // namespace

CK_RV CContext::CryptData(CK_SESSION_HANDLE hSession, uint32_t code, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                          CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulOutLen || (!pIn && ulInLen != 0))
        return CKR_ARGUMENTS_BAD;
    Lock lock(ContextMutex());
    ByteRange input{pIn, ulInLen};
    OutRange output{pOut, pulOutLen ? static_cast<size_t>(*pulOutLen) : 0, 0, false};
    return CallOnSession(
        *this, hSession, code,
        [&](zerv_Request& request, zerv_Response& response) {
            if (pIn)
                BindBytes(request.data, &input);
            if (!pOut)
                SetLengthOnly(request);
            if (pulOutLen)
                SetCapacity(request, *pulOutLen);
            if (pOut)
                BindOutput(response.data, &output);
            return CKR_OK;
        },
        [&](const zerv_Response& response) { return CheckedOutput(response, output, pOut != nullptr, pulOutLen); });
}

CK_RV CContext::EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    log(ostra::LOG_TRACE, "C_EncryptInit");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pMechanism) {
        log(ostra::LOG_DEBUG, "C_EncryptInit invalid params - mechanism is NULL.");
        return CKR_ARGUMENTS_BAD;
    }
    if (HasMissingParameter(pMechanism)) {
        log(ostra::LOG_DEBUG, "C_EncryptInit invalid params - mechanism is NULL but param len is not null.");
        return CKR_ARGUMENTS_BAD;
    }
    return CryptInit(*this, hSession, zerv_FN_ENCRYPT_INIT, pMechanism, hKey);
}

CK_RV CContext::Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                        CK_ULONG_PTR pulEncryptedDataLen)
{
    log(ostra::LOG_TRACE, "C_Encrypt");
    return CryptData(hSession, zerv_FN_ENCRYPT, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV CContext::EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    log(ostra::LOG_TRACE, "C_EncryptUpdate");
    return CryptData(hSession, zerv_FN_ENCRYPT_UPDATE, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV CContext::EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                             CK_ULONG_PTR pulLastEncryptedPartLen)
{
    log(ostra::LOG_TRACE, "C_EncryptFinal");
    return CryptData(hSession, zerv_FN_ENCRYPT_FINAL, nullptr, 0, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV CContext::DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    log(ostra::LOG_TRACE, "C_DecryptInit");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pMechanism || HasMissingParameter(pMechanism))
        return CKR_ARGUMENTS_BAD;
    return CryptInit(*this, hSession, zerv_FN_DECRYPT_INIT, pMechanism, hKey);
}

CK_RV CContext::Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    log(ostra::LOG_TRACE, "C_Decrypt");
    return CryptData(hSession, zerv_FN_DECRYPT, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV CContext::DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    log(ostra::LOG_TRACE, "C_DecryptUpdate");
    return CryptData(hSession, zerv_FN_DECRYPT_UPDATE, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV CContext::DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    log(ostra::LOG_TRACE, "C_DecryptFinal");
    return CryptData(hSession, zerv_FN_DECRYPT_FINAL, nullptr, 0, pLastPart, pulLastPartLen);
}

CK_RV CContext::DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    log(ostra::LOG_TRACE, "C_DigestInit");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pMechanism || HasMissingParameter(pMechanism))
        return CKR_ARGUMENTS_BAD;
    Lock lock(ContextMutex());
    return CallOnSession(
        *this, hSession, zerv_FN_DIGEST_INIT,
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
    log(ostra::LOG_TRACE, "C_Digest");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulDigestLen || (!pData && ulDataLen != 0))
        return CKR_ARGUMENTS_BAD;
    // Composed from the update and final calls; each takes the context mutex itself.
    if (pData && pDigest) {
        CK_RV rv = DigestUpdate(hSession, pData, ulDataLen);
        if (rv != CKR_OK)
            return rv;
        return DigestFinal(hSession, pDigest, pulDigestLen);
    }
    if (pData)  // length query: the data is not sent yet
        return DigestFinal(hSession, nullptr, pulDigestLen);

    // No data: the device's digest operation is finished either way, into a
    // scratch buffer when the caller gave none.
    CK_RV rv;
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
    log(ostra::LOG_TRACE, "C_DigestUpdate");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pPart)
        return CKR_ARGUMENTS_BAD;
    return SendChunked(*this, hSession, zerv_FN_DIGEST_UPDATE, pPart, ulPartLen);
}

CK_RV CContext::DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    log(ostra::LOG_TRACE, "C_DigestKey");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Lock lock(ContextMutex());
    return CallOnSession(
        *this, hSession, zerv_FN_DIGEST_KEY,
        [&](zerv_Request& request, zerv_Response&) {
            SetHandle(request, hKey);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    log(ostra::LOG_TRACE, "C_DigestFinal");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulDigestLen)
        return CKR_ARGUMENTS_BAD;
    Lock lock(ContextMutex());
    bool copyOut = pDigest != nullptr;
    OutRange digest{pDigest, copyOut ? static_cast<size_t>(*pulDigestLen) : 0, 0, false};
    return CallOnSession(
        *this, hSession, zerv_FN_DIGEST_FINAL,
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

CK_RV CContext::SignVerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                               bool sign)
{
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pMechanism || HasMissingParameter(pMechanism))
        return CKR_ARGUMENTS_BAD;
    Lock lock(ContextMutex());
    return CallOnSession(
        *this, hSession, sign ? zerv_FN_SIGN_INIT : zerv_FN_VERIFY_INIT,
        [&](zerv_Request& request, zerv_Response&) {
            logf(ostra::LOG_DEBUG, "Mechanism: 0x%08lx", static_cast<unsigned long>(pMechanism->mechanism));
            request.has_mechanism = true;
            SetMechanismWithLength(request.mechanism, pMechanism);
            SetHandle(request, hKey);
            return CKR_OK;
        },
        [&](const zerv_Response& response) {
            if (response.rv != CKR_OK)
                logf(ostra::LOG_INFO, "SignVerifyInit returned 0x%lx", static_cast<unsigned long>(response.rv));
        });
}

CK_RV CContext::SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return SignVerifyInit(hSession, pMechanism, hKey, true);
}

CK_RV CContext::Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen)
{
    log(ostra::LOG_TRACE, "C_Sign");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulSignatureLen || (!pData && ulDataLen != 0))
        return CKR_ARGUMENTS_BAD;
    if (!pSignature) {
        // Answered here so that the query leaves the device's operation running.
        *pulSignatureLen = kSignatureLengthHint;
        return CKR_OK;
    }
    Lock lock(ContextMutex());
    ByteRange data{pData ? pData : kNoBytes, ulDataLen};
    OutRange signature{pSignature, *pulSignatureLen, 0, false};
    return CallOnSession(
        *this, hSession, zerv_FN_SIGN,
        [&](zerv_Request& request, zerv_Response& response) {
            BindBytes(request.data, &data);
            SetCapacity(request, *pulSignatureLen);
            BindOutput(response.data, &signature);
            return CKR_OK;
        },
        [&](const zerv_Response& response) { return CheckedOutput(response, signature, true, pulSignatureLen); });
}

CK_RV CContext::SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    log(ostra::LOG_TRACE, "C_SignUpdate");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pPart)
        return CKR_ARGUMENTS_BAD;
    return SendChunked(*this, hSession, zerv_FN_SIGN_UPDATE, pPart, ulPartLen);
}

CK_RV CContext::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    log(ostra::LOG_TRACE, "C_SignFinal");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    if (!pSignature) {
        // As in C_Sign: a length query must not end the operation on the device.
        *pulSignatureLen = kSignatureLengthHint;
        return CKR_OK;
    }
    Lock lock(ContextMutex());
    // No capacity is sent: the device answers the whole signature.
    OutRange signature{pSignature, *pulSignatureLen, 0, false};
    return CallOnSession(
        *this, hSession, zerv_FN_SIGN_FINAL,
        [&](zerv_Request&, zerv_Response& response) {
            BindOutput(response.data, &signature);
            return CKR_OK;
        },
        [&](const zerv_Response& response) { return CheckedOutput(response, signature, true, pulSignatureLen); });
}

CK_RV CContext::VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    log(ostra::LOG_TRACE, "C_VerifyInit");
    return SignVerifyInit(hSession, pMechanism, hKey, false);
}

CK_RV CContext::Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen)
{
    log(ostra::LOG_TRACE, "C_Verify");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if ((!pData && ulDataLen != 0) || !pSignature)
        return CKR_ARGUMENTS_BAD;
    Lock lock(ContextMutex());
    ByteRange data{pData ? pData : kNoBytes, ulDataLen};
    ByteRange signature{pSignature, ulSignatureLen};
    return CallOnSession(
        *this, hSession, zerv_FN_VERIFY,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &data);
            BindBytes(request.data2, &signature);
            return CKR_OK;
        },
        NoOutput);
}

CK_RV CContext::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    log(ostra::LOG_TRACE, "C_VerifyUpdate");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pPart && ulPartLen != 0)
        return CKR_ARGUMENTS_BAD;
    return SendChunked(*this, hSession, zerv_FN_VERIFY_UPDATE, pPart, ulPartLen);
}

CK_RV CContext::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    log(ostra::LOG_TRACE, "C_VerifyFinal");
    if (!IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pSignature && ulSignatureLen != 0)
        return CKR_ARGUMENTS_BAD;
    Lock lock(ContextMutex());
    ByteRange signature{pSignature ? pSignature : kNoBytes, ulSignatureLen};
    return CallOnSession(
        *this, hSession, zerv_FN_VERIFY_FINAL,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &signature);
            return CKR_OK;
        },
        NoOutput);
}
