#pragma once
// Scope guards that end a device operation on every path, exceptions included.
// Where both are in one scope, declare the session guard after the finalize
// guard so the session is closed before the library is finalized.

#include "function_list.h"

// Calls C_Finalize(NULL) when the scope ends; the result is ignored.
class CFinalizeGuard {
public:
    CFinalizeGuard() = default;
    ~CFinalizeGuard()
    {
        if (pFunctionList != nullptr)
            pFunctionList->C_Finalize(nullptr);
    }
    CFinalizeGuard(const CFinalizeGuard&) = delete;
    CFinalizeGuard& operator=(const CFinalizeGuard&) = delete;
};

// Closes its session when the scope ends, unless released. It starts
// released: the code that opens a session stores the handle and clears the flag.
class CSessionGuard {
public:
    CSessionGuard() = default;
    ~CSessionGuard()
    {
        if (!m_released && pFunctionList != nullptr)
            pFunctionList->C_CloseSession(m_session);
    }
    CSessionGuard(const CSessionGuard&) = delete;
    CSessionGuard& operator=(const CSessionGuard&) = delete;

    CK_SESSION_HANDLE m_session = 0;
    bool m_released = true;
};
