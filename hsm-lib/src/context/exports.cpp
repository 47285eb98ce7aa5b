// The exported PKCS#11 function list. Every export fetches the one context and
// forwards its arguments unchanged to the method of the same stem, under a
// guard that keeps C++ exceptions out of the caller's C code. The twelve
// stubs touch nothing.

#include "context.h"
#include "export.h"
#include "vendor_exports.h"

#include <exception>
#include <new>
#include <type_traits>

namespace {

template <typename Result>
Result FailureResult(CK_RV rv)
{
    if constexpr (std::is_same_v<Result, bool>) {
        (void)rv;
        return false;
    } else {
        return static_cast<Result>(rv);
    }
}

void LogEscape(const char* function, const char* what)
{
    try {
        CContext::GetInstance()->logf(ostra::LOG_ERROR, "%s: %s", function, what);
    } catch (...) {
    }
}

// Runs one export's body: an exception that would leave it becomes
// CKR_HOST_MEMORY when memory ran out and CKR_GENERAL_ERROR otherwise
// (false for the exports that answer true or false), with a log line.
template <typename Call>
auto AtBoundary(const char* function, Call call) -> decltype(call())
{
    using Result = decltype(call());
    try {
        return call();
    } catch (const std::bad_alloc&) {
        LogEscape(function, "out of memory");
        return FailureResult<Result>(CKR_HOST_MEMORY);
    } catch (const std::exception& e) {
        LogEscape(function, e.what());
        return FailureResult<Result>(CKR_GENERAL_ERROR);
    } catch (...) {
        LogEscape(function, "unknown exception");
        return FailureResult<Result>(CKR_GENERAL_ERROR);
    }
}

CK_RV NotSupported()
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV NotParallel()
{
    return CKR_FUNCTION_NOT_PARALLEL;
}

} // namespace

extern "C" {

ZERV_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Initialize(pInitArgs); });
}

ZERV_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Finalize(pReserved); });
}

ZERV_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetInfo(pInfo); });
}

ZERV_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetSlotList(tokenPresent, pSlotList, pulCount); });
}

ZERV_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetSlotInfo(slotID, pInfo); });
}

ZERV_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetTokenInfo(slotID, pInfo); });
}

ZERV_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetMechanismList(slotID, pMechanismList, pulCount); });
}

ZERV_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetMechanismInfo(slotID, type, pInfo); });
}

ZERV_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->InitToken(slotID, pPin, ulPinLen, pLabel); });
}

ZERV_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->InitPIN(hSession, pPin, ulPinLen); });
}

ZERV_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

ZERV_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->OpenSession(slotID, flags, pApplication, Notify, phSession); });
}

ZERV_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->CloseSession(hSession); });
}

ZERV_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->CloseAllSessions(slotID); });
}

ZERV_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetSessionInfo(hSession, pInfo); });
}

ZERV_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Login(hSession, userType, pPin, ulPinLen); });
}

ZERV_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Logout(hSession); });
}

ZERV_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->CreateObject(hSession, pTemplate, ulCount, phObject); });
}

ZERV_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

ZERV_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DestroyObject(hSession, hObject); });
}

ZERV_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetObjectSize(hSession, hObject, pulSize); });
}

ZERV_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

ZERV_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

ZERV_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->FindObjectsInit(hSession, pTemplate, ulCount); });
}

ZERV_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

ZERV_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->FindObjectsFinal(hSession); });
}

ZERV_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->EncryptInit(hSession, pMechanism, hKey); });
}

ZERV_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

ZERV_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); });
}

ZERV_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

ZERV_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DecryptInit(hSession, pMechanism, hKey); });
}

ZERV_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); });
}

ZERV_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); });
}

ZERV_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DecryptFinal(hSession, pLastPart, pulLastPartLen); });
}

ZERV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DigestInit(hSession, pMechanism); });
}

ZERV_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

ZERV_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DigestUpdate(hSession, pPart, ulPartLen); });
}

ZERV_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DigestKey(hSession, hKey); });
}

ZERV_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DigestFinal(hSession, pDigest, pulDigestLen); });
}

ZERV_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SignInit(hSession, pMechanism, hKey); });
}

ZERV_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

ZERV_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SignUpdate(hSession, pPart, ulPartLen); });
}

ZERV_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SignFinal(hSession, pSignature, pulSignatureLen); });
}

ZERV_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->VerifyInit(hSession, pMechanism, hKey); });
}

ZERV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

ZERV_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->VerifyUpdate(hSession, pPart, ulPartLen); });
}

ZERV_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->VerifyFinal(hSession, pSignature, ulSignatureLen); });
}

ZERV_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotSupported();
}

ZERV_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

ZERV_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey); });
}

ZERV_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen); });
}

ZERV_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey); });
}

ZERV_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey); });
}

ZERV_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SeedRandom(hSession, pSeed, ulSeedLen); });
}

ZERV_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GenerateRandom(hSession, pRandomData, ulRandomLen); });
}

ZERV_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    return NotParallel();
}

ZERV_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    return NotParallel();
}

ZERV_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->WaitForSlotEvent(flags, pSlot, pReserved); });
}

} // extern "C"

namespace {

CK_FUNCTION_LIST g_functionList = {
    {2, 40},

    C_Initialize,

    C_Finalize,

    C_GetInfo,

    C_GetFunctionList,

    C_GetSlotList,

    C_GetSlotInfo,

    C_GetTokenInfo,

    C_GetMechanismList,

    C_GetMechanismInfo,

    C_InitToken,

    C_InitPIN,

    C_SetPIN,

    C_OpenSession,

    C_CloseSession,

    C_CloseAllSessions,

    C_GetSessionInfo,

    C_GetOperationState,

    C_SetOperationState,

    C_Login,

    C_Logout,

    C_CreateObject,

    C_CopyObject,

    C_DestroyObject,

    C_GetObjectSize,

    C_GetAttributeValue,

    C_SetAttributeValue,

    C_FindObjectsInit,

    C_FindObjects,

    C_FindObjectsFinal,

    C_EncryptInit,

    C_Encrypt,

    C_EncryptUpdate,

    C_EncryptFinal,

    C_DecryptInit,

    C_Decrypt,

    C_DecryptUpdate,

    C_DecryptFinal,

    C_DigestInit,

    C_Digest,

    C_DigestUpdate,

    C_DigestKey,

    C_DigestFinal,

    C_SignInit,

    C_Sign,

    C_SignUpdate,

    C_SignFinal,

    C_SignRecoverInit,

    C_SignRecover,

    C_VerifyInit,

    C_Verify,

    C_VerifyUpdate,

    C_VerifyFinal,

    C_VerifyRecoverInit,

    C_VerifyRecover,

    C_DigestEncryptUpdate,

    C_DecryptDigestUpdate,

    C_SignEncryptUpdate,

    C_DecryptVerifyUpdate,

    C_GenerateKey,

    C_GenerateKeyPair,

    C_WrapKey,

    C_UnwrapKey,

    C_DeriveKey,

    C_SeedRandom,

    C_GenerateRandom,

    C_GetFunctionStatus,

    C_CancelFunction,

    C_WaitForSlotEvent,

};

} // namespace

extern "C" ZERV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    CContext* context = CContext::GetInstance();
    context->log(ostra::LOG_TRACE, "C_GetFunctionList");
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}

// Vendor functions: settings, reset, backup and restore, event log, Bitcoin key.
extern "C" {

ZERV_EXPORT CK_RV u32GetTokenConfig(CK_SLOT_ID slot, TokenConfigRecord* cfg)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetTokenConfig(slot, cfg); });
}

ZERV_EXPORT CK_RV u32SetMaxLoginFailCnt(CK_SLOT_ID slot, CK_USER_TYPE user, uint32_t count)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SetMaxLoginFailCnt(slot, user, count); });
}

ZERV_EXPORT CK_RV u32SetSessionTimeout(CK_SLOT_ID slot, uint32_t timeout)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SetSessionTimeout(slot, timeout); });
}

ZERV_EXPORT CK_RV u32SetPasswordLengths(CK_SLOT_ID slot, uint32_t minLen, uint32_t maxLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SetPasswordLengths(slot, minLen, maxLen); });
}

ZERV_EXPORT CK_RV u32SetBitOptions(CK_SLOT_ID slot, uint32_t options)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SetBitOptions(slot, options); });
}

ZERV_EXPORT CK_RV u32FactoryReset(CK_SLOT_ID slot)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->FactoryReset(slot); });
}

ZERV_EXPORT CK_RV u32BackupStorage(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->BackupStorage(slot, buf, len); });
}

ZERV_EXPORT CK_RV u32RestoreStorage(CK_SLOT_ID slot, const uint8_t* buf, uint32_t len)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->RestoreStorage(slot, buf, len); });
}

ZERV_EXPORT bool bReadLogEntries(CK_SLOT_ID slot, uint8_t* buf, uint32_t* len)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->ReadLogEntries(slot, buf, len); });
}

ZERV_EXPORT CK_RV u32HasBitcoinKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->HasBitcoinKey(session, key); });
}

ZERV_EXPORT CK_RV u32ImportBitcoinKey(CK_SESSION_HANDLE session, const uint8_t* key, uint32_t len)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->ImportBitcoinKey(session, key, len); });
}

ZERV_EXPORT CK_RV u32GetBitcoinPub(CK_SESSION_HANDLE session, uint32_t* path, uint32_t pathLen, uint8_t* pub,
                                   uint32_t* pubLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->GetBitcoinPub(session, path, pathLen, pub, pubLen); });
}

ZERV_EXPORT CK_RV u32SignBitcoinHash(CK_SESSION_HANDLE session, const uint8_t* hash, uint32_t hashLen, uint32_t* path,
                                     uint32_t pathLen, uint8_t* sig, uint32_t* sigLen)
{
    return AtBoundary(__func__, [&] { return CContext::GetInstance()->SignBitcoinHash(session, hash, hashLen, path, pathLen, sig, sigLen); });
}

} // extern "C"
