#pragma once
// What the concurrent backup tests share: zerv_backup_client
// (backup_client.cpp), the second application, run and read; the trace
// notes that tell a held backup; token objects to fill the device with.

#include "emulator_process.h"
#include "test_world.h"
#include "wait_until.h"

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace zerv_test {

struct ClientRound {
    int round = -1;
    unsigned long rv = ~0ul;
    uint32_t length = 0;
};

// The client's rounds, run in workDir (whose zervconfig.json it reads), its
// images saved in outDir. A round it did not report is missing from the list.
inline std::vector<ClientRound> RunBackupClient(const std::string& client, const std::string& workDir, int rounds,
                                                const std::string& outDir)
{
    CommandResult run = RunProgram({client, std::to_string(rounds), outDir}, StdErr::kInherited, workDir);
    std::vector<ClientRound> result;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        ClientRound r;
        std::istringstream in(line);
        in >> r.round >> std::hex >> r.rv >> std::dec >> r.length;
        if (in)
            result.push_back(r);
    }
    return result;
}

// Waits until the emulator's trace holds `times` notes with this text; a
// failure names the note awaited.
inline ::testing::AssertionResult WaitForTraceNote(const EmulatorProcess& device, const std::string& text,
                                                   int times = 1)
{
    return WaitUntil([&] { return device.traceNotes(text) >= times; },
                     std::to_string(times) + " trace notes \"" + text + "\"");
}

// A private token data object made through this C_CreateObject (the
// provider's own or a loaded function list's); its result.
inline CK_RV CreateTokenData(CK_C_CreateObject create, CK_SESSION_HANDLE session, std::string label, std::string value)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_LABEL, label.data(), label.size()},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE object = 0;
    return create(session, tmpl, 5, &object);
}

}  // namespace zerv_test
