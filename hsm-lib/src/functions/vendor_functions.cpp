#include "context.h"

// Placeholder bodies until these functions are built.

CK_RV CContext::GetTokenConfig(CK_SLOT_ID, TokenConfigRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::SetMaxLoginFailCnt(CK_SLOT_ID, CK_USER_TYPE, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::SetSessionTimeout(CK_SLOT_ID, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::SetPasswordLengths(CK_SLOT_ID, uint32_t, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::SetBitOptions(CK_SLOT_ID, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::FactoryReset(CK_SLOT_ID)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::BackupStorage(CK_SLOT_ID, uint8_t*, uint32_t*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::RestoreStorage(CK_SLOT_ID, const uint8_t*, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CContext::ReadLogEntries(CK_SLOT_ID, uint8_t*, uint32_t*)
{
    return false;
}

CK_RV CContext::HasBitcoinKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::ImportBitcoinKey(CK_SESSION_HANDLE, const uint8_t*, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::GetBitcoinPub(CK_SESSION_HANDLE, uint32_t*, uint32_t, uint8_t*, uint32_t*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CContext::SignBitcoinHash(CK_SESSION_HANDLE, const uint8_t*, uint32_t, uint32_t*, uint32_t, uint8_t*, uint32_t*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CContext::SetDateTime(int32_t)
{
    return false;
}
