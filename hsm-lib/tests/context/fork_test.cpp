// A child process must call C_Initialize again; it then starts with slots of
// its own and never touches the connections it inherited from its parent, not
// even in a C_Finalize with or without its own C_Initialize.

#include "context.h"
#include "scripted_transport.h"
#include "work_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ForkedChild, InitializeStartsAfreshWithoutClosingInheritedTransports)
{
    zerv_test::WorkDir dir("{}");
    CContext* context = CContext::GetInstance();
    zerv_test::UseScriptedSlots(1);
    ASSERT_EQ(context->Initialize(nullptr), CKR_OK);
    context->MapSession(42, 0);
    zerv_test::ScriptedTransport* parentTransport = zerv_test::ScriptedTransports().at(0);
    parentTransport->open();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child: report failures through the exit code.
        int code = 0;
        if (context->Initialize(nullptr) != CKR_OK)
            code |= 1;
        if (parentTransport->closes != 0 || !parentTransport->isOpen())
            code |= 2;  // the inherited connection was closed
        if (context->SlotTransport(0) == parentTransport)
            code |= 4;  // still using the parent's transport
        if (context->SessionSlot(42) != -1)
            code |= 8;  // the parent's sessions leaked into the child
        if (context->Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            code |= 16;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still has its state.
    EXPECT_EQ(context->Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(context->SessionSlot(42), 0);
    EXPECT_EQ(context->SlotTransport(0), parentTransport);
    context->Finalize(nullptr);
}

TEST(ForkedChild, FinalizeNeverUsesOrClosesTheParentsLinks)
{
    zerv_test::WorkDir dir("{}");
    CContext* context = CContext::GetInstance();
    context->Finalize(nullptr);  // whatever a test before left
    zerv_test::UseScriptedSlots(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    context->MapSession(42, 0);
    zerv_test::ScriptedTransport* parentTransport = zerv_test::ScriptedTransports().at(0);
    parentTransport->open();
    const size_t sent = parentTransport->writes.size();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        // Without its own C_Initialize the child is not initialized ...
        CK_SESSION_INFO info;
        if (C_GetSessionInfo(42, &info) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 1;
        if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 2;
        // ... and with it, its C_Finalize ends only its own links.
        if (C_Initialize(nullptr) != CKR_OK)
            code |= 4;
        context->MapSession(43, 0);
        if (C_Finalize(nullptr) != CKR_OK)
            code |= 8;
        if (parentTransport->closes != 0 || !parentTransport->isOpen())
            code |= 16;
        if (parentTransport->writes.size() != sent)
            code |= 32;  // a request (a session close) went out on the parent's link
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(context->SessionSlot(42), 0);
    EXPECT_EQ(parentTransport->closes, 0);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace
