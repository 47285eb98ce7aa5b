#pragma once
#include <string>

namespace update_emu {

// DIR/ca.pem, DIR/ca-key.pem, DIR/server.pem, DIR/server-key.pem: a CA and a
// server certificate for "localhost" and 127.0.0.1 that it signed. Files
// already there are kept. False with a message when they cannot be written.
bool EnsureServerPki(const std::string& dir, std::string& error);

}  // namespace update_emu
