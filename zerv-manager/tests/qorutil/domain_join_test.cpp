// A backup restores only on a device of its backup domain: a second device
// refuses it until it joins the first one's domain through the update
// server's join session, driven by the update client as the manager drives
// it; the domain's secret crosses the server sealed, never readable there.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/base64.h>

#include "device_frames.h"
#include "emulator_process.h"
#include "provider_loader.h"
#include "relay_fixture.h"
#include "storage_through_provider.h"
#include "test_support.h"
#include "update_rpc.h"
#include "update_server.h"

using nlohmann::json;
using zerv_test::BackupStorage;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;
using zerv_test::kSecondSerial;
using zerv_test::kSerial;
using zerv_test::RestoreStorage;

namespace {

constexpr CK_RV kRvOtherDomain = 0x80000003;

// Each device has passwords of its own, so that a password given to the wrong
// device is refused.
struct Token {
    std::string serial;
    const char* soPin;
    const char* userPin;
};
const Token kFirst{kSerial, "11112222", "333444"};
const Token kSecond{kSecondSerial, "55556666", "777888"};
const Token kThird{"0000000BEEF0", "99990000", "121212"};

EmulatorOptions Device(const Token& token)
{
    EmulatorOptions o;
    o.serial = token.serial;
    o.framing = "channel";  // no wait for the probe at each open
    o.extraArgs = {"--initialize", std::string(token.soPin) + ":" + token.userPin + ":token " + token.serial};
    return o;
}

json SystemState(const EmulatorProcess& device)
{
    return json::parse(zerv_test::ReadFile(device.stateFile() + ".system.json"));
}

json StoredObjects(const EmulatorProcess& device)
{
    return json::parse(zerv_test::ReadFile(device.stateFile()))["objects"];
}

std::string Pkcs11Tool(const std::string& pin, const std::string& arguments)
{
    return zerv_test::RunShell("pkcs11-tool --module '" + zerv_test::ProviderPath() + "' --login --pin " + pin + " " +
                               arguments)
        .output;
}

std::string Decode(const std::string& text)
{
    wxMemoryBuffer b = wxBase64Decode(text.data(), text.size(), wxBase64DecodeMode_Strict);
    return std::string(static_cast<const char*>(b.GetData()), b.GetDataLen());
}

class DomainJoin : public qorutil_test::UpdateSessions {
protected:
    // The backup-domain dialog's join: the domain's device alone, the
    // question, the new device plugged in beside it, Yes.
    bool Join(const EmulatorProcess& member, const EmulatorProcess& newcomer, std::string& message)
    {
        zerv_test::UseHidEmulators({&member});
        std::string session;
        bool prompt = false;
        if (!m_rpc->JoinDomain(member.options().serial, message, session, prompt) || !prompt)
            return false;
        zerv_test::UseHidEmulators({&member, &newcomer});
        return m_rpc->SendPromptResponse(session, message, true);
    }

    // Performs one command object through the relay; the answers out.
    static std::vector<update_emu::Answer> Answers(const json& commands)
    {
        json results;
        Perform(commands, results);
        std::vector<update_emu::Answer> answers;
        if (results.contains("deviceCmds"))
            for (const json& a : results["deviceCmds"])
                answers.push_back(update_emu::ReadAnswer(a.is_string() ? a.get<std::string>() : ""));
        return answers;
    }
};

}  // namespace

TEST_F(DomainJoin, ADeviceOfAnotherDomainRestoresTheBackupOnlyOnceItJoined)
{
    EmulatorProcess first(Device(kFirst)), second(Device(kSecond));
    zerv_test::UseHidEmulators({&first});
    ASSERT_NE(Pkcs11Tool(kFirst.userPin, "--keygen --key-type AES:32 --id 0a --label first-device-key")
                  .find("first-device-key"),
              std::string::npos);
    std::string image;
    ASSERT_EQ(BackupStorage(first, image), CKR_OK);

    // Another domain: refused, the second device's objects unchanged.
    zerv_test::UseHidEmulators({&second});
    ASSERT_NE(Pkcs11Tool(kSecond.userPin, "--keygen --key-type AES:16 --id 0b --label second-device-key")
                  .find("second-device-key"),
              std::string::npos);
    std::string listed = Pkcs11Tool(kSecond.userPin, "--list-objects");
    json stored = StoredObjects(second);
    EXPECT_EQ(RestoreStorage(second, image), kRvOtherDomain);
    zerv_test::UseHidEmulators({&second});
    EXPECT_EQ(Pkcs11Tool(kSecond.userPin, "--list-objects"), listed);
    EXPECT_EQ(StoredObjects(second), stored);
    EXPECT_NE(zerv_test::ReadFile(second.logFile()).find("restore refused: the backup image belongs to backup domain"),
              std::string::npos);

    // The join, as the manager runs it.
    std::string message;
    ASSERT_TRUE(Join(first, second, message)) << message;
    EXPECT_EQ(message, "Device " + kSecondSerial + " joined the backup domain.");
    json domain = SystemState(first);
    EXPECT_EQ(SystemState(second)["backupDomain"], domain["backupDomain"]);
    EXPECT_EQ(SystemState(second)["backupDomainSecret"], domain["backupDomainSecret"]);

    // The secret crossed the server sealed: no request holds it, as text or
    // inside any relayed device answer.
    std::string secretHex = domain["backupDomainSecret"];
    std::string secret = zerv_test::FromHex(secretHex);
    std::string secretUpper = secretHex;
    for (char& c : secretUpper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    bool sealedSeen = false;
    for (const update_emu::RecordedRequest& request : m_server->Requests()) {
        for (const std::string& form : {secret, secretHex, secretUpper})
            EXPECT_EQ(request.body.find(form), std::string::npos) << request.body;
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("deviceCmds"))
            continue;
        for (const json& answer : body["deviceCmds"]) {
            std::string bytes = answer.is_string() ? Decode(answer.get<std::string>()) : std::string();
            EXPECT_EQ(bytes.find(secret), std::string::npos);
            sealedSeen |= bytes.find("ZERVDOM1") != std::string::npos;
        }
    }
    EXPECT_TRUE(sealedSeen) << "the sealed domain went through the server";

    // Now the same image restores on the second device: the first one's
    // objects, and its PIN.
    EXPECT_EQ(RestoreStorage(second, image), CKR_OK);
    zerv_test::UseHidEmulators({&second});
    std::string restored = Pkcs11Tool(kFirst.userPin, "--list-objects");
    EXPECT_NE(restored.find("first-device-key"), std::string::npos) << restored;
    EXPECT_EQ(restored.find("second-device-key"), std::string::npos) << restored;

    // A domain created anew is a new secret: the older backups stop restoring.
    ASSERT_TRUE(m_rpc->CreateDomain(kSecond.serial, message)) << message;
    EXPECT_EQ(RestoreStorage(second, image), kRvOtherDomain);
}

TEST_F(DomainJoin, AJoinWithoutTheOwnersButtonOrWithAReplayedSecretChangesNothing)
{
    EmulatorProcess first(Device(kFirst)), second(Device(kSecond)), third(Device(kThird));
    std::string secondDomain = SystemState(second)["backupDomainSecret"];

    // The domain's device gives its secret away only with its button pressed.
    first.control("button released");
    std::string message;
    EXPECT_FALSE(Join(first, second, message));
    EXPECT_EQ(message, "The button on device " + kSerial + " was not pressed: device " + kSecondSerial +
                           " did not join the backup domain.");
    EXPECT_EQ(SystemState(second)["backupDomainSecret"], secondDomain);

    first.control("button pressed");
    ASSERT_TRUE(Join(first, second, message)) << message;
    std::string sealed;
    for (const update_emu::RecordedRequest& request : m_server->Requests()) {
        json body = json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("deviceCmds") && body["deviceCmds"].size() == 1) {
            update_emu::Answer answer = update_emu::ReadAnswer(body["deviceCmds"][0].get<std::string>());
            if (answer.data.rfind("ZERVDOM1", 0) == 0)
                sealed = answer.data;
        }
    }
    ASSERT_FALSE(sealed.empty());
    std::string firstDomain = SystemState(first)["backupDomainSecret"];

    // What the server saw of that join opens for no other offer, and the
    // domain's public id alone joins nobody.
    struct Case {
        const char* name;
        const EmulatorProcess* device;
        std::string joinFrame;
        CK_RV rv;
    } cases[] = {
        {"the sealed domain on a third device", &third, update_emu::DomainJoinFrame(sealed), CKR_DATA_INVALID},
        {"the sealed domain again, after a new offer", &second, update_emu::DomainJoinFrame(sealed), CKR_DATA_INVALID},
        {"the domain id alone", &third,
         update_emu::DomainJoinFrame(zerv_test::FromHex(SystemState(first)["backupDomain"])), CKR_DATA_LEN_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zerv_test::UseHidEmulators({c.device});
        std::string before = SystemState(*c.device)["backupDomainSecret"];
        auto answers = Answers({{"serialNumber", c.device->options().serial},
                                {"deviceCmds", {update_emu::DomainOfferFrame(), c.joinFrame}}});
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].rv, CKR_OK);
        EXPECT_EQ(answers[1].rv, c.rv);
        EXPECT_EQ(SystemState(*c.device)["backupDomainSecret"], before);
    }
    EXPECT_NE(SystemState(third)["backupDomainSecret"], firstDomain);
}
