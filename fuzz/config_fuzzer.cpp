// The configuration file reader (the search for zervconfig.json and its
// parsing) with arbitrary file content. The context is created once; each
// input is written as the file and read again with CContext::LoadConfig,
// which is what the context's construction does.
//
// Input: one byte choosing where the file lies (the current directory, the
// ".zerv" folder of HOME, or nowhere), then the file's content. Every '/' of
// the content is replaced with '_' so that a "logfile" the fuzzer makes up
// can only name a file inside the scratch directory.

#include "context.h"
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

std::string g_home;

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string dir = zerv_fuzz::EnterScratchDirectory();
    g_home = dir + "/home";
    mkdir(g_home.c_str(), 0700);
    mkdir((g_home + "/.zerv").c_str(), 0700);
    setenv("HOME", g_home.c_str(), 1);
    // "logconsole" sends log lines to standard output; libFuzzer reports on stderr.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    CContext::GetInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zerv_fuzz::Input in(data, size);
    uint8_t where = in.byte() % 3;
    std::string content = in.rest();
    std::replace(content.begin(), content.end(), '/', '_');

    const std::string local = "zervconfig.json";
    const std::string inHome = g_home + "/.zerv/zervconfig.json";
    unlink(local.c_str());
    unlink(inHome.c_str());
    if (where == 0)
        WriteFile(local, content);
    else if (where == 1)
        WriteFile(inHome, content);

    CContext::GetInstance()->LoadConfig();
    return 0;
}
