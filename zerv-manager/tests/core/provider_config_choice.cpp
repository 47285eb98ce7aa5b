// A small program that prints which provider configuration file the
// settings dialog edits, for the tests that must put a file beside a program
// in a folder the user may not replace (a read-only mount of their own):
//   provider_config_choice
// Prints the file edited on the first line and, on the second, the program
// folder's file in force that it takes precedence over (empty: none).

#include "lib_config.h"

#include <cstdio>

int main()
{
    CLibConfig config(nullptr);
    std::printf("%s\n%s\n", config.m_path.c_str(), config.m_overridden.c_str());
    return 0;
}
