// The event log command bounds the length a device reports before it
// allocates anything: a device (here a scripted one, since a real device
// never reports more than it keeps) that claims a huge log gets a message
// and no second call.

#include "command_list.h"
#include "event_log.h"
#include "provider_loader.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the scripted device answers and what it was asked.
uint32_t g_reportedLength = 0;
std::vector<uint32_t> g_capacities;  // the length of each call that came with a buffer

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    *session = 1;
    return CKR_OK;
}
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_OK; }
CK_RV CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }

bool ReadLogEntries(CK_SLOT_ID, uint8_t* buffer, uint32_t* length)
{
    if (buffer == nullptr) {
        *length = g_reportedLength;
        return false;
    }
    g_capacities.push_back(*length);
    std::string entry = "20260102030405: entry\n";
    *length = static_cast<uint32_t>(std::min<size_t>(*length, entry.size()));
    std::memcpy(buffer, entry.data(), *length);
    return true;
}

TEST(EventLogCommandTest, TheReportedLengthIsBoundedBeforeAnythingIsAllocated)
{
    struct Case {
        uint32_t reported;
        std::vector<std::string> shown;
        bool read;
    };
    const Case cases[] = {
        {0xFFFFFFFFu,
         {"Error: The device reported an event log of 4294967295 bytes, more than a device keeps - nothing was "
          "read."},
         false},
        {kMaxEventLogLength + 1,
         {"Error: The device reported an event log of " + std::to_string(kMaxEventLogLength + 1) +
          " bytes, more than a device keeps - nothing was read."},
         false},
        {kMaxEventLogLength, {}, true},
        {22, {}, true},
        {0, {}, false},
    };
    CK_FUNCTION_LIST functions = {};
    functions.C_OpenSession = OpenSession;
    functions.C_Login = Login;
    functions.C_CloseSession = CloseSession;
    CK_FUNCTION_LIST_PTR savedFunctions = pFunctionList;
    VendorFunctionList savedVendor = vendorFunctions;
    pFunctionList = &functions;
    vendorFunctions.bReadLogEntries = ReadLogEntries;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        g_reportedLength = c.reported;
        g_capacities.clear();
        ScriptedUserInterface ui;
        CommandContext context(ui);
        context.adminPassword = "admin";
        RunReadLogs(context);
        EXPECT_EQ(ui.shown, c.shown);
        EXPECT_EQ(g_capacities, c.read ? std::vector<uint32_t>{c.reported} : std::vector<uint32_t>{});
        EXPECT_EQ(ui.page.find("entry") != std::string::npos, c.read) << ui.page;
    }
    pFunctionList = savedFunctions;
    vendorFunctions = savedVendor;
}

}  // namespace
