#include "command_context.h"

#include "function_list.h"
#include "token_text.h"

#include <mbedtls/platform_util.h>
#include <wx/intl.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex g_scopeMutex;
int g_scopeDepth = 0;
// The open scopes initialized the provider: the last of them to end, which
// may be a background job's rather than the outermost one, finalizes it.
bool g_scopesInitialized = false;

}  // namespace

void WipeText(std::string& text)
{
    // The library's zeroize is not optimised away as a plain fill may be.
    if (!text.empty())
        mbedtls_platform_zeroize(&text[0], text.size());
    text.clear();
}

CommandContext::~CommandContext()
{
    WipeText(userPassword);
    WipeText(adminPassword);
}

bool UserPasswordStep(CommandContext& context)
{
    WipeText(context.userPassword);
    context.userPassword = context.ui.AskUserPassword(context);
    return !context.userPassword.empty();
}

CProviderScope::CProviderScope()
{
    std::lock_guard<std::mutex> lock(g_scopeMutex);
    if (pFunctionList == nullptr) {
        m_result = CKR_CRYPTOKI_NOT_INITIALIZED;
        return;
    }
    if (g_scopeDepth == 0) {
        m_result = pFunctionList->C_Initialize(nullptr);
        // Only an initialization of ours is ended by us: a provider that some
        // other part of the process initialized is left as it was.
        if (m_result != CKR_OK)
            return;
        m_outermost = true;
        g_scopesInitialized = true;
    }
    ++g_scopeDepth;
    m_counted = true;
}

CProviderScope::~CProviderScope()
{
    std::lock_guard<std::mutex> lock(g_scopeMutex);
    if (!m_counted)
        return;
    if (--g_scopeDepth == 0 && g_scopesInitialized) {
        g_scopesInitialized = false;
        if (pFunctionList != nullptr)
            pFunctionList->C_Finalize(nullptr);
    }
}

bool CProviderScope::IsOpen()
{
    std::lock_guard<std::mutex> lock(g_scopeMutex);
    return g_scopeDepth > 0;
}

bool FindSlotBySerial(const std::string& serial, CK_SLOT_ID& slot, CK_TOKEN_INFO& info)
{
    if (pFunctionList == nullptr || serial.empty())
        return false;
    CK_ULONG count = 0;
    if (pFunctionList->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
        return false;
    std::vector<CK_SLOT_ID> slots(std::min<CK_ULONG>(count, 256));
    count = slots.size();
    if (pFunctionList->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
        return false;
    slots.resize(std::min<size_t>(count, slots.size()));
    for (CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO candidateInfo = {};
        if (pFunctionList->C_GetTokenInfo(candidate, &candidateInfo) != CKR_OK)
            continue;
        if (std::string(TokenSerialNumber(candidateInfo).utf8_str()) != serial)
            continue;
        slot = candidate;
        info = candidateInfo;
        return true;
    }
    return false;
}

bool StillTheSelectedDevice(CommandContext& context)
{
    CK_TOKEN_INFO info = {};
    if (pFunctionList != nullptr && pFunctionList->C_GetTokenInfo(context.slot, &info) == CKR_OK &&
        std::string(TokenSerialNumber(info).utf8_str()) == context.serial)
        return true;
    context.deviceGone = true;
    context.ui.ShowError(_("The selected device is no longer connected."));
    return false;
}
