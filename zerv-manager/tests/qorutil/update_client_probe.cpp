// A small program that makes one version check the way the manager does, for
// the tests that change what the process takes for the system's trust store
// (in a mount namespace of its own, which a test cannot give itself):
//   update_client_probe BASE_ADDRESS [CA_BUNDLE]
// Without CA_BUNDLE the client uses the system trust store. Exit 0 when the
// server answered ("current" or "outdated" on standard output); 1 with
// "failed: " and the client's message when not.

#include "update_rpc.h"

#include <wx/init.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    wxInitializer init;
    try {
        UpdateRPC rpc(6000, argv[1], argc > 2 ? argv[2] : "");
        std::string url;
        std::printf(rpc.CheckVersion(url) ? "outdated\n" : "current\n");
        return 0;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
