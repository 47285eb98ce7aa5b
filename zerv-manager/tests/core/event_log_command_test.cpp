// The event log command bounds the length a device reports before it
// allocates anything: a device (here a scripted one, since a real device
// never reports more than it keeps) that claims a huge log gets a message
// and no second call. A size query or a read that fails says that the log
// could not be read and which step failed; an empty log is no failure.

#include "command_list.h"
#include "event_log.h"
#include "provider_loader.h"
#include "scripted_user_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the scripted device answers and what it was asked: the size it
// reports, or kNoSize for a size query that fails.
constexpr uint32_t kNoSize = 0xFFFFFFFEu;
uint32_t g_reportedLength = 0;
bool g_readFails = false;            // the call with a buffer returns false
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
        // A device with entries refuses the empty buffer and tells their
        // size (a failed query tells none); one with none accepts it.
        *length = g_reportedLength == kNoSize ? 0 : g_reportedLength;
        return g_reportedLength == 0;
    }
    g_capacities.push_back(*length);
    if (g_readFails)
        return false;
    std::string entry = "20260102030405: entry\n";
    *length = static_cast<uint32_t>(std::min<size_t>(*length, entry.size()));
    std::memcpy(buffer, entry.data(), *length);
    return true;
}

TEST(EventLogCommandTest, TheReportedLengthIsBoundedBeforeAnythingIsAllocated)
{
    struct Case {
        uint32_t reported;
        bool readFails;
        std::vector<std::string> shown;
        bool read;  // the second call was made
    };
    const Case cases[] = {
        {0xFFFFFFFFu,
         false,
         {"Error: The device reported an event log of 4294967295 bytes, more than a device keeps - nothing was "
          "read."},
         false},
        {kMaxEventLogLength + 1,
         false,
         {"Error: The device reported an event log of " + std::to_string(kMaxEventLogLength + 1) +
          " bytes, more than a device keeps - nothing was read."},
         false},
        {kMaxEventLogLength, false, {}, true},
        {22, false, {}, true},
        {0, false, {}, false},
        {kNoSize,
         false,
         {"Error: The device's event log could not be read: the device did not answer the query for its size."},
         false},
        {22,
         true,
         {"Error: The device's event log could not be read: the device told its size but did not hand it over."},
         true},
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
        g_readFails = c.readFails;
        g_capacities.clear();
        ScriptedUserInterface ui;
        CommandContext context(ui);
        context.adminPassword = "admin";
        RunReadLogs(context);
        EXPECT_EQ(ui.shown, c.shown);
        EXPECT_EQ(g_capacities, c.read ? std::vector<uint32_t>{c.reported} : std::vector<uint32_t>{});
        EXPECT_EQ(ui.page.find("entry") != std::string::npos, c.read && !c.readFails) << ui.page;
    }
    pFunctionList = savedFunctions;
    vendorFunctions = savedVendor;
}

}  // namespace
