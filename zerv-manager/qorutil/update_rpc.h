#pragma once
// The requests the program makes of the update server: version check,
// firmware update check and update, backup-domain create and join, the join's
// yes/no answer, and the network daemon's certificate request.

#include <string>

#include "zerv_rpc.h"

class UpdateRPC : public ZervRPC {
public:
    explicit UpdateRPC(int eventId, const std::string& serverAddress = qorutil::kDefaultUpdateServer,
                       const std::string& caBundle = std::string(), int transferTimeoutSeconds = 60);

    // True when this program version is outdated; downloadUrl then holds
    // where the new one is, always an https address (any other is refused).
    bool CheckVersion(std::string& downloadUrl);
    bool CheckForUpdate(const std::string& serial, std::string& message);
    bool UpdateFirmware(const std::string& serial, std::string& message);
    bool CreateDomain(const std::string& serial, std::string& message);
    bool JoinDomain(const std::string& serial, std::string& message, std::string& session, bool& prompt);
    bool SendPromptResponse(const std::string& session, std::string& message, bool answer);
    bool GetCert(const std::string& serial, const std::string& email, const std::string& csr, std::string& message);

    // Every request throws qorutil::Exception only, with the user's text.
    // The session loop behind the four session requests; the address is set before.
    void RunSession(std::string& session, std::string& message, bool& updateAvailable, bool& error, bool& prompt);

private:
    bool CheckVersionOnce(std::string& downloadUrl);
    void RunSessionOnce(std::string& session, std::string& message, bool& updateAvailable, bool& error, bool& prompt);
    bool SendPromptResponseOnce(const std::string& session, std::string& message, bool answer);
    // The session address of one request, the serial number escaped.
    void SetSessionURL(const char* request, const std::string& serial, const char* extra = "");
    // Performs and posts command objects until one does nothing; commands
    // ends as that last object.
    void CommandLoop(const std::string& session, nlohmann::json& commands, nlohmann::json& results);
};
