// Log lines written from other threads than the GUI thread carry the kernel's
// id of the thread that logged, whether the record is written at once or
// queued for the GUI thread.

#include "manager_log.h"
#include "test_world.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ThreadCase {
    const char* name;
    void (*log)();  // runs on the second thread
};

TEST(ManagerLogThreads, EveryLineCarriesTheIdOfTheThreadThatLogged)
{
    const ThreadCase cases[] = {
        {"toolkit record, written by the worker at once",
         [] {
             LogThread scope;
             wxLogMessage("from the worker");
         }},
        {"library text, queued for the GUI thread", [] { LogLibraryText(30, "from the worker"); }},
        {"library error inside a worker's scope",
         [] {
             LogThread scope;
             LogLibraryText(50, "from the worker");
         }},
    };
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        zerv_test::TempDir folder("zerv-log-thread-");
        const fs::path file = folder.file("manager.log");
        unsigned long workerId = 0;
        {
            wxLog* previous = wxLog::GetActiveTarget();
            LogToStream* log = new LogToStream(new wxFileOutputStream(file.string()));
            wxLogLevel level = wxLog::GetLogLevel();
            wxLog::SetLogLevel(wxLOG_Info);
            std::thread worker([&] {
                workerId = CurrentThreadId();
                c.log();
            });
            worker.join();
            wxLog::FlushActive();  // what the GUI thread does when it is idle
            wxLogMessage("from the GUI thread");
            wxLog::SetLogLevel(level);
            wxLog::SetActiveTarget(previous);
            delete log;
        }
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_NE(workerId, static_cast<unsigned long>(getpid()));
        EXPECT_NE(lines[0].find(" T:" + std::to_string(workerId) + " "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("from the worker"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(" T:" + std::to_string(getpid()) + " "), std::string::npos) << lines[1];
    }
}

// A full disk (/dev/full fails every write with ENOSPC): the program goes
// on, standard error is told once, and no line is logged into the log.
TEST(ManagerLogFailure, AFullDiskStopsTheLogOnceAndNothingElse)
{
    // The capture of standard error lives in the test's own folder.
    zerv_test::TempDir folder("zerv-log-stderr-");
    const fs::path errors = folder.file("stderr.txt");
    int saved = dup(2);
    FILE* capture = fopen(errors.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), 2);
    {
        wxLog* previous = wxLog::GetActiveTarget();
        LogToStream* log = new LogToStream(new wxFileOutputStream("/dev/full"), "/dev/full");
        for (int i = 0; i < 100; ++i)
            wxLogMessage("line %d", i);
        LogLibraryText(50, "a library error");
        wxLogError("an error");
        wxLog::SetActiveTarget(previous);
        delete log;
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(capture);
    std::ifstream in(errors);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Zerv_Manager: cannot write the log file /dev/full: No space left on device; the log stops here.");
}

}  // namespace
