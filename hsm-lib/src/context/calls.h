/*
 * Keeps the provider's whole exported call surface in one X-macro list, with a second macro for
 * the vendor calls, so each call is written once and expanded wherever a view of it is needed. An
 * includer passes one macro per row kind. FORWARD rows carry named parameters and the argument
 * names, so they can become both a forwarding export and a context method. STUB rows carry only
 * types and a fixed result, and OWN rows carry just a stem. The two declaration helpers at the end
 * turn FORWARD rows and vendor rows into CContext method declarations. The list expects PKCS#11
 * types to be in scope before it is expanded.
 */
#pragma once
// Every call the provider exports, once. Each list entry names the call's
// stem, its parameter list and the arguments forwarded; from these come the
// exported functions, the PKCS#11 function list (in its order) and the
// context's method declarations, so the three cannot drift apart.
//
//   FORWARD(stem, params, args)   C_<stem> forwards to CContext::<stem>
//   STUB(stem, params, result)    C_<stem> answers `result` and touches nothing
//   OWN(stem)                     C_<stem> is written out by hand (C_GetFunctionList)

#include "zerv/vendor_function_list.h"

// The rows stand in the order of the PKCS#11 function list, from Initialize, Finalize, GetInfo and
// GetFunctionList through to WaitForSlotEvent. A row that is moved, or added anywhere but where
// its function sits in that list, shifts every later entry. STUB parameters are unnamed because
// the stub uses none of them. The operation-state, recover and dual-function update calls answer
// CKR_FUNCTION_NOT_SUPPORTED. GetFunctionStatus and CancelFunction answer
// CKR_FUNCTION_NOT_PARALLEL. GetFunctionList is the only OWN row. Changing a FORWARD row's params
// changes the export and the context's declaration together.
#define ZERV_PKCS11_CALLS(FORWARD, STUB, OWN)                                                                          \
    FORWARD(Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs))                                                          \
    FORWARD(Finalize, (CK_VOID_PTR pReserved), (pReserved))                                                            \
    FORWARD(GetInfo, (CK_INFO_PTR pInfo), (pInfo))                                                                     \
    OWN(GetFunctionList)                                                                                               \
    FORWARD(GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),                     \
            (tokenPresent, pSlotList, pulCount))                                                                       \
    FORWARD(GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo))                                 \
    FORWARD(GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo))                               \
    FORWARD(GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount),        \
            (slotID, pMechanismList, pulCount))                                                                        \
    FORWARD(GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo),                \
            (slotID, type, pInfo))                                                                                     \
    FORWARD(InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel),           \
            (slotID, pPin, ulPinLen, pLabel))                                                                          \
    FORWARD(InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),                            \
            (hSession, pPin, ulPinLen))                                                                                \
    FORWARD(SetPIN,                                                                                                    \
            (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,          \
             CK_ULONG ulNewLen),                                                                                       \
            (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen))                                                          \
    FORWARD(OpenSession,                                                                                               \
            (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,                            \
             CK_SESSION_HANDLE_PTR phSession),                                                                         \
            (slotID, flags, pApplication, Notify, phSession))                                                          \
    FORWARD(CloseSession, (CK_SESSION_HANDLE hSession), (hSession))                                                    \
    FORWARD(CloseAllSessions, (CK_SLOT_ID slotID), (slotID))                                                           \
    FORWARD(GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo))                \
    STUB(GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR), CKR_FUNCTION_NOT_SUPPORTED)                \
    STUB(SetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE),            \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    FORWARD(Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),       \
            (hSession, userType, pPin, ulPinLen))                                                                      \
    FORWARD(Logout, (CK_SESSION_HANDLE hSession), (hSession))                                                          \
    FORWARD(CreateObject,                                                                                              \
            (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject), \
            (hSession, pTemplate, ulCount, phObject))                                                                  \
    FORWARD(CopyObject,                                                                                                \
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,       \
             CK_OBJECT_HANDLE_PTR phNewObject),                                                                        \
            (hSession, hObject, pTemplate, ulCount, phNewObject))                                                      \
    FORWARD(DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject))                \
    FORWARD(GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),               \
            (hSession, hObject, pulSize))                                                                              \
    FORWARD(GetAttributeValue,                                                                                         \
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),      \
            (hSession, hObject, pTemplate, ulCount))                                                                   \
    FORWARD(SetAttributeValue,                                                                                         \
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),      \
            (hSession, hObject, pTemplate, ulCount))                                                                   \
    FORWARD(FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),               \
            (hSession, pTemplate, ulCount))                                                                            \
    FORWARD(FindObjects,                                                                                               \
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,                     \
             CK_ULONG_PTR pulObjectCount),                                                                             \
            (hSession, phObject, ulMaxObjectCount, pulObjectCount))                                                    \
    FORWARD(FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))                                                \
    FORWARD(EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),             \
            (hSession, pMechanism, hKey))                                                                              \
    FORWARD(Encrypt,                                                                                                   \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,            \
             CK_ULONG_PTR pulEncryptedDataLen),                                                                        \
            (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen))                                         \
    FORWARD(EncryptUpdate,                                                                                             \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,            \
             CK_ULONG_PTR pulEncryptedPartLen),                                                                        \
            (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen))                                         \
    FORWARD(EncryptFinal,                                                                                              \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen),        \
            (hSession, pLastEncryptedPart, pulLastEncryptedPartLen))                                                   \
    FORWARD(DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),             \
            (hSession, pMechanism, hKey))                                                                              \
    FORWARD(Decrypt,                                                                                                   \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,   \
             CK_ULONG_PTR pulDataLen),                                                                                 \
            (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen))                                         \
    FORWARD(DecryptUpdate,                                                                                             \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,   \
             CK_ULONG_PTR pulPartLen),                                                                                 \
            (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen))                                         \
    FORWARD(DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen),            \
            (hSession, pLastPart, pulLastPartLen))                                                                     \
    FORWARD(DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), (hSession, pMechanism))             \
    FORWARD(Digest,                                                                                                    \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,                   \
             CK_ULONG_PTR pulDigestLen),                                                                               \
            (hSession, pData, ulDataLen, pDigest, pulDigestLen))                                                       \
    FORWARD(DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),                         \
            (hSession, pPart, ulPartLen))                                                                              \
    FORWARD(DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey))                          \
    FORWARD(DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen),                 \
            (hSession, pDigest, pulDigestLen))                                                                         \
    FORWARD(SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),                \
            (hSession, pMechanism, hKey))                                                                              \
    FORWARD(Sign,                                                                                                      \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                \
             CK_ULONG_PTR pulSignatureLen),                                                                            \
            (hSession, pData, ulDataLen, pSignature, pulSignatureLen))                                                 \
    FORWARD(SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),                           \
            (hSession, pPart, ulPartLen))                                                                              \
    FORWARD(SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen),             \
            (hSession, pSignature, pulSignatureLen))                                                                   \
    STUB(SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), CKR_FUNCTION_NOT_SUPPORTED)         \
    STUB(SignRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),                           \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    FORWARD(VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey),              \
            (hSession, pMechanism, hKey))                                                                              \
    FORWARD(Verify,                                                                                                    \
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                \
             CK_ULONG ulSignatureLen),                                                                                 \
            (hSession, pData, ulDataLen, pSignature, ulSignatureLen))                                                  \
    FORWARD(VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen),                         \
            (hSession, pPart, ulPartLen))                                                                              \
    FORWARD(VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),                \
            (hSession, pSignature, ulSignatureLen))                                                                    \
    STUB(VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), CKR_FUNCTION_NOT_SUPPORTED)       \
    STUB(VerifyRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),                         \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    STUB(DigestEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),                   \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    STUB(DecryptDigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),                   \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    STUB(SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),                     \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    STUB(DecryptVerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),                   \
         CKR_FUNCTION_NOT_SUPPORTED)                                                                                   \
    FORWARD(GenerateKey,                                                                                               \
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,    \
             CK_OBJECT_HANDLE_PTR phKey),                                                                              \
            (hSession, pMechanism, pTemplate, ulCount, phKey))                                                         \
    FORWARD(                                                                                                           \
        GenerateKeyPair,                                                                                               \
        (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,                 \
         CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,                                     \
         CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey),    \
        (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,                     \
         ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey))                                                       \
    FORWARD(WrapKey,                                                                                                   \
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,                   \
             CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen),                           \
            (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen))                                 \
    FORWARD(UnwrapKey,                                                                                                 \
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,                 \
             CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, \
             CK_OBJECT_HANDLE_PTR phKey),                                                                              \
            (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey))  \
    FORWARD(DeriveKey,                                                                                                 \
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,                       \
             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),                       \
            (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey))                                      \
    FORWARD(SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen),                           \
            (hSession, pSeed, ulSeedLen))                                                                              \
    FORWARD(GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen),               \
            (hSession, pRandomData, ulRandomLen))                                                                      \
    STUB(GetFunctionStatus, (CK_SESSION_HANDLE), CKR_FUNCTION_NOT_PARALLEL)                                            \
    STUB(CancelFunction, (CK_SESSION_HANDLE), CKR_FUNCTION_NOT_PARALLEL)                                               \
    FORWARD(WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved), (flags, pSlot, pReserved))

// The vendor calls that forward to the context: VENDOR(result type, export
// prefix, stem, params, args), the CALL and EXTRA rows of the one vendor list;
// the export is <prefix><stem> and forwards to CContext::<stem>. The raw port
// functions (its PORT rows) are declared in devices/raw_port.h.
#define ZERV_VENDOR_CALLS(VENDOR) ZERV_VENDOR_FUNCTION_LIST(VENDOR, ZERV_VENDOR_SKIP, VENDOR)

// Expansion helpers for the lists above.
#define ZERV_IGNORE_CALL(...)
// Given as the FORWARD argument, this turns each row into a method declaration that returns CK_RV
// and drops the forwarded argument names. For example, FORWARD(CloseSession, (CK_SESSION_HANDLE
// hSession), (hSession)) becomes "CK_RV CloseSession (CK_SESSION_HANDLE hSession);". STUB and OWN
// rows carry no named parameters, so they need a macro that expands to nothing, such as
// ZERV_IGNORE_CALL.
#define ZERV_DECLARE_METHOD(stem, params, args) CK_RV stem params;
// The same for the vendor rows, taking the result type from the row instead of fixing it to CK_RV
// and ignoring the prefix and args. The method is named by the bare stem, so EXTRA(CK_RV, u32,
// HasBitcoinKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE * key), ...) declares "CK_RV
// HasBitcoinKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* key);". Only the export keeps the u32
// prefix.
#define ZERV_DECLARE_VENDOR_METHOD(result, prefix, stem, params, args) result stem params;
