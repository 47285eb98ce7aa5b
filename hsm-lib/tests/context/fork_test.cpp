// A child process must call C_Initialize again; it then starts with slots of
// its own and never touches the connections it inherited from its parent.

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
}

} // namespace
