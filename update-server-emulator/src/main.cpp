// zerv-update-server-emulator: the update server's side on localhost, for
// trying the manager's update features by hand. Prints one JSON line per
// request it receives.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "update_server.h"

namespace {

// Written only by OnSignal. The volatile sig_atomic_t type makes that write well defined from a
// signal handler.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

const char* kUsage =
    "usage: zerv-update-server-emulator --pki DIR [--port N] [--ready-file FILE]\n"
    "         [--latest-version V] [--download-url URL] [--firmware MAJOR.MINOR]\n"
    "         [--firmware-size BYTES] [--refuse-certificates]\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string pki, ready;
    int port = 0;
    update_emu::Scenario scenario;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the argument after the option. If the option is last on the line, it prints the
        // usage and exits with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        // --port goes through atoi, so text that is not a number becomes 0.
        if (a == "--pki")
            pki = value();
        else if (a == "--port")
            port = std::atoi(value().c_str());
        else if (a == "--ready-file")
            ready = value();
        else if (a == "--latest-version")
            scenario.latestVersion = value();
        else if (a == "--download-url")
            scenario.downloadUrl = value();
        else if (a == "--firmware") {
            std::string f = value();
            // Both parts must be integers: "2.5" sets major 2 and minor 5, while "2" alone is
            // refused with status 2.
            if (std::sscanf(f.c_str(), "%d.%d", &scenario.firmwareMajor, &scenario.firmwareMinor) != 2) {
                std::fputs(kUsage, stderr);
                return 2;
            }
        } else if (a == "--firmware-size")
            scenario.firmwareSize = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--refuse-certificates")
            scenario.grantCertificates = false;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (pki.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    try {
        update_emu::UpdateServer server(pki, port, scenario);
        server.OnRequest([](const update_emu::RecordedRequest& r) {
            nlohmann::json line = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}};
            // The headers become an array of [name, value] pairs, in the order the request
            // recorded them.
            for (const auto& [name, value] : r.headers)
                line["headers"].push_back({name, value});
            // std::endl flushes after each line, so a reader on a pipe sees every request as it
            // arrives.
            std::cout << line.dump() << std::endl;
        });
        std::cerr << "listening on " << server.baseAddress() << ", CA " << server.caFile() << std::endl;
        if (!ready.empty()) {
            // The file is written under a .tmp name and then renamed. A reader that waits for the
            // ready file therefore finds pid, port and CA path complete, never half written.
            std::string tmp = ready + ".tmp";
            FILE* f = std::fopen(tmp.c_str(), "w");
            if (!f ||
                std::fprintf(f, "pid=%d\nport=%d\nca=%s\n", static_cast<int>(getpid()), server.port(),
                             server.caFile().c_str()) < 0 ||
                std::fclose(f) != 0 || std::rename(tmp.c_str(), ready.c_str()) != 0) {
                std::cerr << "cannot write " << ready << std::endl;
                return 1;
            }
        }
        // pause returns after a handled signal, and the loop then checks the flag that OnSignal
        // set.
        while (!g_stop)
            pause();
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
