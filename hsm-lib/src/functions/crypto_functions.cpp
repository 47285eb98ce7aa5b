// Encryption, decryption, digest, signature and verification. The operation
// state (mechanism, key, data seen so far) lives on the device; each call is
// forwarded as one request, or as bounded chunks for the update functions,
// and the output is copied back. The device ends an operation as PKCS#11
// does; where the provider answers a call itself (a refusal of its
// arguments, C_Sign's length query, C_Digest composed of update and final)
// it keeps the same rules.

#include "context.h"

#include "codec.h"
#include "session_call.h"
#include "transport.h"

#include <algorithm>
#include <mutex>

namespace {

using namespace zerv_functions;

// Update data is cut into pieces that always fit one device message.
constexpr CK_ULONG kUpdateChunk = 2000;
// What a signature length query answers without asking the device: room for
// the largest signature any of its keys makes (RSA 4096).
constexpr CK_ULONG kSignatureLengthHint = 512;

// A result of a data call that the device never saw: the call was refused on
// the host, for its arguments or for data too large for one message.
bool RefusedOnHost(CK_RV rv) { return rv == CKR_ARGUMENTS_BAD || rv == CKR_DATA_LEN_RANGE; }

// For each data call, the device call that ends its operation where the
// host answers the call itself: the operation's single-part call or its
// final step. The device ends the operation on it whatever kind the
// operation took, since a call of the other kind, refused with
// CKR_OPERATION_ACTIVE, ends it too.
struct Ending {
    uint32_t code;
    uint32_t end;
};
constexpr Ending kEndings[] = {
    {zerv_FN_ENCRYPT, zerv_FN_ENCRYPT},
    {zerv_FN_ENCRYPT_UPDATE, zerv_FN_ENCRYPT_FINAL},
    {zerv_FN_ENCRYPT_FINAL, zerv_FN_ENCRYPT_FINAL},
    {zerv_FN_DECRYPT, zerv_FN_DECRYPT},
    {zerv_FN_DECRYPT_UPDATE, zerv_FN_DECRYPT_FINAL},
    {zerv_FN_DECRYPT_FINAL, zerv_FN_DECRYPT_FINAL},
    {zerv_FN_DIGEST_UPDATE, zerv_FN_DIGEST_FINAL},
    {zerv_FN_DIGEST_KEY, zerv_FN_DIGEST_FINAL},
    {zerv_FN_DIGEST_FINAL, zerv_FN_DIGEST_FINAL},
    {zerv_FN_SIGN, zerv_FN_SIGN},
    {zerv_FN_SIGN_UPDATE, zerv_FN_SIGN_FINAL},
    {zerv_FN_SIGN_FINAL, zerv_FN_SIGN_FINAL},
    {zerv_FN_VERIFY, zerv_FN_VERIFY},
    {zerv_FN_VERIFY_UPDATE, zerv_FN_VERIFY_FINAL},
    {zerv_FN_VERIFY_FINAL, zerv_FN_VERIFY_FINAL},
};

void ForgetDigest(OperationParts* parts)
{
    if (parts)
        parts->digestMultiPart = parts->digestSinglePart = parts->digestDataSent = false;
}

// Ends on the device, and in the provider's record, the operation of a data
// call answered on the host, as the call would have ended it on the device:
// an ending call with no data and no output limit, whose answer is dropped.
// With the context mutex held.
void EndOnDevice(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code)
{
    for (const Ending& ending : kEndings) {
        if (ending.code != code)
            continue;
        CallOnSession(context, hSession, ending.end, NoInput, NoOutput);
        if (context.SessionSlot(hSession) < 0)
            return;
        OperationParts& parts = context.Parts(hSession);
        if (ending.end == zerv_FN_DIGEST_FINAL)
            ForgetDigest(&parts);
        else if (ending.end == zerv_FN_SIGN || ending.end == zerv_FN_SIGN_FINAL)
            parts.signSinglePart = false;
        return;
    }
}

// A data call that the host refuses as one of the other kind than the
// operation took (CKR_OPERATION_ACTIVE): like every failed data call it ends
// the operation. With the context mutex held.
CK_RV RefusedAsActive(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code)
{
    EndOnDevice(context, hSession, code);
    return CKR_OPERATION_ACTIVE;
}

// Whether a data call that failed on the host may have left its operation
// running on the device: an answer refused (not decoding, without its output,
// too long) or none at all, while the link, and with it the session, lives
// on. The device may have carried the call out as a length query, which
// keeps its operation.
bool MayRunOn(CContext& context, CK_SESSION_HANDLE hSession, CK_RV rv)
{
    if (rv != CKR_FUNCTION_FAILED)
        return false;
    Lock lock(CContext::ContextMutex());
    ostra::CTransport* transport = context.SlotTransport(context.SessionSlot(hSession));
    return transport && transport->isOpen();
}

// The result of a data call, after ending the device's operation where the
// host refused the call or the answer, as every failed call ends it.
CK_RV Ended(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code, CK_RV rv)
{
    if (context.IsInitialized() && (RefusedOnHost(rv) || MayRunOn(context, hSession, rv))) {
        Lock lock(CContext::ContextMutex());
        EndOnDevice(context, hSession, code);
    }
    return rv;
}

// The provider's record of the session's operations, or null for a session
// this process has not opened. With the context mutex held.
OperationParts* PartsOf(CContext& context, CK_SESSION_HANDLE hSession)
{
    return context.SessionSlot(hSession) >= 0 ? &context.Parts(hSession) : nullptr;
}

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
bool UsableMechanism(CK_MECHANISM_PTR mechanism) { return mechanism && !HasMissingParameter(mechanism); }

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

// The update functions of digest, sign and verify: consecutive chunks,
// stopping at the first failure, with the context mutex held. An empty part
// still goes out, as one request with empty data.
CK_RV SendChunks(CContext& context, CK_SESSION_HANDLE hSession, uint32_t code, const uint8_t* part, CK_ULONG length)
{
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
}

// An update call of digest, sign or verify under one hold of the context
// mutex; a missing part is refused unless it is empty. `singlePart` names the
// record of a single-part call that has begun on the host and that an update
// may not join (null: none for this operation).
CK_RV SendChunked(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code, const uint8_t* part,
                  CK_ULONG length, bool OperationParts::*singlePart)
{
    CK_RV rv = Guarded(context, name, part || length == 0, [&] {
        OperationParts* parts = PartsOf(context, hSession);
        if (parts && singlePart && parts->*singlePart)
            return RefusedAsActive(context, hSession, code);
        CK_RV sent = SendChunks(context, hSession, code, part, length);
        if (parts && code == zerv_FN_DIGEST_UPDATE) {
            if (sent == CKR_OK)
                parts->digestMultiPart = true;
            else
                ForgetDigest(parts);
        }
        return sent;
    });
    return Ended(context, hSession, code, rv);
}

// Encrypt, decrypt and their update and final steps: data in (none for the
// final steps), output into the caller's buffer or a length query.
CK_RV CryptData(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code, CK_BYTE_PTR pIn,
                CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    ByteRange input{pIn, ulInLen};
    OutRange output{pOut, pulOutLen ? static_cast<size_t>(*pulOutLen) : 0, 0, false};
    CK_RV rv = SessionCall(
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
    return Ended(context, hSession, code, rv);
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
            else if (OperationParts* parts = code == zerv_FN_SIGN_INIT ? PartsOf(context, hSession) : nullptr)
                parts->signSinglePart = false;
        });
}

// Sign and SignFinal: a length query is answered here, so that it leaves the
// device's operation running; otherwise the signature comes back into the
// caller's buffer. `data` is null for SignFinal, which sends no data and no
// capacity (the device answers the whole signature). C_Sign's length query
// begins a single-part operation, which C_SignUpdate and C_SignFinal may
// then not join.
CK_RV SignInto(CContext& context, const char* name, CK_SESSION_HANDLE hSession, uint32_t code, const ByteRange* data,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, bool argumentsValid)
{
    CK_RV rv = Guarded(context, name, argumentsValid && pulSignatureLen, [&] {
        OperationParts* parts = PartsOf(context, hSession);
        if (!data && parts && parts->signSinglePart)
            return RefusedAsActive(context, hSession, code);
        if (!pSignature) {
            *pulSignatureLen = kSignatureLengthHint;
            if (parts && data)
                parts->signSinglePart = true;
            return static_cast<CK_RV>(CKR_OK);
        }
        ByteRange sent = data ? *data : ByteRange{};
        OutRange signature{pSignature, *pulSignatureLen, 0, false};
        CK_RV result = CallOnSession(
            context, hSession, code,
            [&](zerv_Request& request, zerv_Response& response) {
                if (data) {
                    BindBytes(request.data, &sent);
                    SetCapacity(request, *pulSignatureLen);
                }
                BindOutput(response.data, &signature);
                return CKR_OK;
            },
            [&](const zerv_Response& response) { return CheckedOutput(response, signature, true, pulSignatureLen); });
        if (parts && result != CKR_BUFFER_TOO_SMALL)
            parts->signSinglePart = false;
        return result;
    });
    return Ended(context, hSession, code, rv);
}

// DigestFinal's exchange, with the context mutex held.
CK_RV FinishDigest(CContext& context, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    bool copyOut = pDigest != nullptr;
    OutRange digest{pDigest, copyOut && pulDigestLen ? static_cast<size_t>(*pulDigestLen) : 0, 0, false};
    return CallOnSession(
        context, hSession, zerv_FN_DIGEST_FINAL,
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

// Whether a final step or single-part call left its operation running: a
// length handed back alone, or a buffer too small.
bool KeptRunning(CK_RV rv, bool lengthQuery) { return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && lengthQuery); }

}  // namespace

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
        [&](const zerv_Response& response) {
            if (response.rv == CKR_OK)
                ForgetDigest(PartsOf(*this, hSession));
        });
}

CK_RV CContext::Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen)
{
    // Composed from the device's update and final steps under one hold of
    // the context mutex. A multi-part digest begun with C_DigestUpdate or
    // C_DigestKey cannot be finished here; a length query or a buffer too
    // small leaves the operation for a C_Digest to finish, and after the
    // latter the data is on the device already and is not sent again.
    CK_RV rv = Guarded(*this, "C_Digest", pulDigestLen && (pData || ulDataLen == 0), [&] {
        OperationParts* parts = PartsOf(*this, hSession);
        if (!parts)
            return static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID);
        if (parts->digestMultiPart)
            return RefusedAsActive(*this, hSession, zerv_FN_DIGEST_FINAL);
        CK_RV result = CKR_OK;
        if (pDigest && pData && !parts->digestDataSent)
            result = SendChunks(*this, hSession, zerv_FN_DIGEST_UPDATE, pData, ulDataLen);
        if (result == CKR_OK)
            result = FinishDigest(*this, hSession, pDigest, pulDigestLen);
        if (KeptRunning(result, !pDigest)) {
            parts->digestSinglePart = true;
            parts->digestDataSent = parts->digestDataSent || pDigest != nullptr;
        } else {
            ForgetDigest(parts);
        }
        return result;
    });
    return Ended(*this, hSession, zerv_FN_DIGEST_FINAL, rv);
}

CK_RV CContext::DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SendChunked(*this, "C_DigestUpdate", hSession, zerv_FN_DIGEST_UPDATE, pPart, ulPartLen,
                       &OperationParts::digestSinglePart);
}

CK_RV CContext::DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return Guarded(*this, "C_DigestKey", true, [&] {
        OperationParts* parts = PartsOf(*this, hSession);
        if (parts && parts->digestSinglePart)
            return RefusedAsActive(*this, hSession, zerv_FN_DIGEST_KEY);
        CK_RV rv = CallOnSession(*this, hSession, zerv_FN_DIGEST_KEY, SendsHandle(hKey), NoOutput);
        if (parts && rv == CKR_OK)
            parts->digestMultiPart = true;
        else
            ForgetDigest(parts);  // a failed DigestKey ends the operation, as a failed update does
        return rv;
    });
}

CK_RV CContext::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    CK_RV rv = Guarded(*this, "C_DigestFinal", pulDigestLen != nullptr, [&] {
        OperationParts* parts = PartsOf(*this, hSession);
        if (parts && parts->digestSinglePart)
            return RefusedAsActive(*this, hSession, zerv_FN_DIGEST_FINAL);
        CK_RV result = FinishDigest(*this, hSession, pDigest, pulDigestLen);
        if (!KeptRunning(result, !pDigest))
            ForgetDigest(parts);
        return result;
    });
    return Ended(*this, hSession, zerv_FN_DIGEST_FINAL, rv);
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
    return SendChunked(*this, "C_SignUpdate", hSession, zerv_FN_SIGN_UPDATE, pPart, ulPartLen,
                       &OperationParts::signSinglePart);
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
    CK_RV rv = SessionCall(
        *this, "C_Verify", zerv_FN_VERIFY, hSession, (pData || ulDataLen == 0) && pSignature,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &data);
            BindBytes(request.data2, &signature);
            return CKR_OK;
        },
        NoOutput);
    return Ended(*this, hSession, zerv_FN_VERIFY, rv);
}

CK_RV CContext::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SendChunked(*this, "C_VerifyUpdate", hSession, zerv_FN_VERIFY_UPDATE, pPart, ulPartLen, nullptr);
}

CK_RV CContext::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    ByteRange signature{pSignature ? pSignature : kNoBytes, ulSignatureLen};
    CK_RV rv = SessionCall(
        *this, "C_VerifyFinal", zerv_FN_VERIFY_FINAL, hSession, pSignature || ulSignatureLen == 0,
        [&](zerv_Request& request, zerv_Response&) {
            BindBytes(request.data, &signature);
            return CKR_OK;
        },
        NoOutput);
    return Ended(*this, hSession, zerv_FN_VERIFY_FINAL, rv);
}
