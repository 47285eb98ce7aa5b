// The device command relay through the provider's raw port functions against
// the device emulator's HID shim, and whole sessions of the client against
// both emulators.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include <wx/base64.h>

#include "device_frames.h"
#include "emulator_process.h"
#include "exception.h"
#include "firmware_image.h"
#include "function_list.h"
#include "relay_fixture.h"
#include "test_support.h"
#include "update_rpc.h"
#include "update_server.h"

using nlohmann::json;
using zerv_test::EmulatorOptions;
using zerv_test::EmulatorProcess;

namespace {

using zerv_test::kSecondSerial;
using zerv_test::kSerial;

// Turns a base64 text from a command or result array into raw bytes, so it can be compared with
// what the emulator traced. get_ref requires the JSON value to hold a string and throws otherwise,
// so a result slot that is not a text fails the test at this point.
std::string Decode(const json& base64)
{
    const std::string& text = base64.get_ref<const std::string&>();
    wxMemoryBuffer b = wxBase64Decode(text.data(), text.size(), wxBase64DecodeMode_Strict);
    // The bytes are copied by their length and not as a C string, so zero bytes inside a device
    // answer are kept.
    return std::string(static_cast<const char*>(b.GetData()), b.GetDataLen());
}

// Options for every emulated device in these tests. The firmware starts at 1.6, the version the
// session tests expect the device to report before an update to 1.16.
EmulatorOptions Device(const std::string& serial)
{
    EmulatorOptions o;
    o.serial = serial;
    o.firmware = "1.6";
    o.framing = "channel";  // no wait for the probe at each open
    // pkcs11-tool shows versions of initialized tokens only
    o.extraArgs = {"--initialize", zerv_test::kSoPin + ":" + zerv_test::kUserPin + ":update test"};
    return o;
}

// `in >> j` throws a parse error when the file is missing or empty, so a state file the emulator
// has not written fails the test that reads it.
json ReadJson(const std::string& path)
{
    std::ifstream in(path);
    json j;
    in >> j;
    return j;
}

// The device's firmware version and backup domain, read from its own file.
json SystemState(const EmulatorProcess& device) { return ReadJson(device.stateFile() + ".system.json"); }

// The provider stays loaded for the whole suite; each test starts its own emulators and sends
// command objects through Perform.
class Relay : public qorutil_test::ProviderLoaded {};

}  // namespace

// Lists the serials of two emulators, then of none, then sends a flag of the wrong type. The wrong
// type must be refused with a thrown error, not read as false.
TEST_F(Relay, ListsTheEmulatedSerials)
{
    EmulatorProcess a(Device(kSerial)), b(Device(kSecondSerial));
    zerv_test::UseHidEmulators({&a, &b});
    json results;
    EXPECT_TRUE(Perform({{"listDevices", true}}, results));
    EXPECT_EQ(results, json({{"devices", {kSecondSerial, kSerial}}}));  // sorted by the provider
    // With no emulators the answer still has the "devices" key, holding an empty array rather than
    // missing or null.
    zerv_test::UseHidEmulators({});
    EXPECT_TRUE(Perform({{"listDevices", true}}, results));
    EXPECT_EQ(results, json({{"devices", json::array()}}));
    // A flag of another type is no "false": the command object is refused.
    try {
        // The refusal is thrown, so the return value is never used; reaching ADD_FAILURE means the
        // object was accepted.
        Perform({{"listDevices", 1}}, results);
        ADD_FAILURE() << "nothing thrown";
    } catch (const qorutil::ReplyFieldError& e) {
        EXPECT_STREQ(e.what(), "unable to parse server response: \"listDevices\" is a number, not a boolean.");
    }
}

// Runs the same three frames once with each framing. The middle frame is one the device rejects,
// which shows that a refused frame keeps its slot and does not shift later answers.
TEST_F(Relay, AnswersComeBackAtTheirIndex)
{
    for (const char* framing : {"plain", "channel"}) {
        SCOPED_TRACE(framing);
        EmulatorOptions options = Device(kSerial);
        options.framing = framing;
        EmulatorProcess device(options);
        zerv_test::UseHidEmulators({&device});
        // serialNumber picks the device to open; the frames follow in the order the device must
        // receive them.
        json commands = {{"serialNumber", kSerial},
                         {"deviceCmds", {update_emu::GetTokenInfoFrame(), "AAE=", update_emu::DomainGetFrame()}}};
        json results;
        EXPECT_TRUE(Perform(commands, results));
        ASSERT_TRUE(results["deviceCmds"].is_array());
        ASSERT_EQ(results["deviceCmds"].size(), 3u);
        // What the device received and answered, by its own trace.
        auto requests = device.tracedRequests();
        auto responses = device.tracedResponses();
        ASSERT_EQ(requests.size(), 3u);
        ASSERT_EQ(responses.size(), 3u);
        // Each index is checked both ways against the device's trace: request i equals command i,
        // and answer i equals response i. Any reordering, dropped slot or shift fails at the first
        // wrong index.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(requests[i], Decode(commands["deviceCmds"][i])) << i;
            EXPECT_EQ(Decode(results["deviceCmds"][i]), responses[i]) << i;
        }
        // The rejected frame's answer still sits at index 1, and index 2 was still sent and
        // answered after it.
        EXPECT_EQ(update_emu::ReadAnswer(results["deviceCmds"][1]).rv, CKR_DATA_INVALID) << "00 01 is no request";
        // The token information answer carries the version set in Device(), 1.6.
        update_emu::Answer info = update_emu::ReadAnswer(results["deviceCmds"][0]);
        EXPECT_EQ(info.fwMajor, 1);
        EXPECT_EQ(info.fwMinor, 6);
    }
}

// cmdMeta options are keyed by the message index as a text, here "0". delayBefore 300 plus
// delayAfter 400 gives a floor of 700 ms. Only the floor is checked, because the relay and the
// device add time of their own.
TEST_F(Relay, DelaysAreWaited)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    json commands = {{"deviceCmds", {update_emu::GetTokenInfoFrame()}},
                     {"cmdMeta", {{"0", {{"delayBefore", 300}, {"delayAfter", 400}}}}}};
    json results;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Perform(commands, results));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
    EXPECT_EQ(results["deviceCmds"].size(), 1u);
}

// Runs the same dropped-link case without and with reconnectPort, so the difference in the answers
// comes from the option alone.
TEST_F(Relay, ReconnectPortOpensTheLinkAgain)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    for (bool reconnect : {false, true}) {
        // The device carries out the first message, then drops the link.
        ASSERT_EQ(device.control("fault close 1").rfind("ok", 0), 0u);
        json commands = {{"deviceCmds", {update_emu::DomainGetFrame(), update_emu::GetTokenInfoFrame()}}};
        // Options on message 0 ask for the link to be opened again after that message, so message
        // 1 goes over a fresh link.
        if (reconnect)
            commands["cmdMeta"] = {{"0", {{"reconnectPort", true}}}};
        json results;
        EXPECT_TRUE(Perform(commands, results));
        const json& answers = results["deviceCmds"];
        ASSERT_TRUE(answers.is_array());
        // The first slot holds an empty string, not null and not nothing, because the device
        // dropped the link without answering.
        EXPECT_EQ(answers[0], "") << "no answer to the first message";
        if (reconnect) {
            ASSERT_EQ(answers.size(), 2u);
            EXPECT_EQ(update_emu::ReadAnswer(answers[1]).fwMajor, 1) << "answered on the new link";
        } else {
            // Without reconnection the results end at the failed write: the array has one entry
            // and none for the second message.
            EXPECT_EQ(answers.size(), 1u) << "the second write failed on the dropped link";
        }
    }
}

// An unknown serial must throw before any frame is written. The empty trace proves the emulated
// device received nothing.
TEST_F(Relay, APortThatCannotOpenIsAFailure)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    json results;
    json commands = {{"serialNumber", "FFFFFFFFFFFF"}, {"deviceCmds", {update_emu::GetTokenInfoFrame()}}};
    try {
        Perform(commands, results);
        ADD_FAILURE() << "nothing thrown";
    } catch (const qorutil::Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot open the device FFFFFFFFFFFF.");
    }
    EXPECT_TRUE(device.tracedRequests().empty());
}

// Every case breaks one rule of the command object. The relay must refuse the whole object before
// sending anything, even when the bad entry follows valid frames. Values out of range get an
// "Update failed" message naming the cap of 30000 ms. Values of the wrong type get a parse message
// that names the field by its dotted path, such as "cmdMeta.0.delayAfter".
TEST_F(Relay, CommandsOutOfBoundsFailBeforeAnythingIsSent)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    const std::string frame = update_emu::GetTokenInfoFrame();
    const std::string unreadable = "unable to parse server response: ";
    struct Case {
        const char* name;
        json commands;
        std::string message;
    } cases[] = {
        {"a number among the messages",
         {{"deviceCmds", {frame, 5, frame}}},
         "Update failed: the server sent a device command that is not a text."},
        {"a delay past the cap",
         {{"deviceCmds", {frame, frame}}, {"cmdMeta", {{"1", {{"delayBefore", 4294967295u}}}}}},
         "Update failed: the server asked for a delay of 4294967295 ms; at most 30000 ms are allowed."},
        {"a negative delay",
         {{"deviceCmds", {frame}}, {"cmdMeta", {{"0", {{"delayAfter", -1}}}}}},
         "Update failed: the server asked for a delay of -1 ms; at most 30000 ms are allowed."},
        {"a fractional delay",
         {{"deviceCmds", {frame}}, {"cmdMeta", {{"0", {{"delayAfter", 1.5}}}}}},
         "Update failed: the server asked for a delay of 1.5 ms; at most 30000 ms are allowed."},
        {"a delay of another type",
         {{"deviceCmds", {frame}}, {"cmdMeta", {{"0", {{"delayAfter", "9"}}}}}},
         unreadable + "\"cmdMeta.0.delayAfter\" is a string, not a number."},
        {"a reconnection of another type",
         {{"deviceCmds", {frame, frame}}, {"cmdMeta", {{"1", {{"reconnectPort", "true"}}}}}},
         unreadable + "\"cmdMeta.1.reconnectPort\" is a string, not a boolean."},
        {"options that are not an object",
         {{"deviceCmds", {frame}}, {"cmdMeta", {{"0", json::array({100})}}}},
         unreadable + "\"cmdMeta.0\" is an array, not an object."},
        {"the messages wrapped in an object",
         {{"deviceCmds", {{"0", frame}}}},
         unreadable + "\"deviceCmds\" is an object, not an array."},
        {"the device named by a number",
         {{"serialNumber", 42}, {"deviceCmds", {frame}}},
         unreadable + "\"serialNumber\" is a number, not a string."},
        {"the vendor id as a text",
         {{"vid", "0x0483"}, {"deviceCmds", {frame}}},
         unreadable + "\"vid\" is a string, not a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json results;
        try {
            Perform(c.commands, results);
            ADD_FAILURE() << "nothing thrown";
        } catch (const qorutil::Exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // A refused object leaves results without any "deviceCmds" entry, so no partial answers
        // are handed back.
        EXPECT_FALSE(results.contains("deviceCmds"));
        // The same device serves every case, so this cumulative check would also catch a frame
        // sent by any earlier case.
        EXPECT_TRUE(device.tracedRequests().empty()) << "nothing reached the device";
    }
    // Delays at both ends of the range are taken.
    json results;
    // A delay of 0 before and 1 after is accepted, and the single frame is answered.
    json commands = {{"deviceCmds", {frame}}, {"cmdMeta", {{"0", {{"delayBefore", 0}, {"delayAfter", 1}}}}}};
    EXPECT_TRUE(Perform(commands, results));
    EXPECT_EQ(results["deviceCmds"].size(), 1u);
}

// Builds a version 2.1 image with 3000 payload bytes and a copy with one bit flipped at byte 100.
// Only the intact image, sent whole, may become active. A damaged or incomplete one is refused at
// activation, and the device keeps running 1.6.
TEST_F(Relay, TheDeviceActivatesOnlyAWholeIntactImage)
{
    std::vector<uint8_t> image = emu::MakeFirmwareImage(2, 1, std::vector<uint8_t>(3000, 0x5A));
    std::vector<uint8_t> damaged = image;
    damaged[100] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        // SIZE_MAX stands for no chunk left out. The bounds check before the erase skips it
        // because it is never below chunks.size().
        size_t skipChunk;  // a chunk left out, or none
        uint32_t activateRv;
        int fwMajor;
    } cases[] = {
        {"damaged", damaged, SIZE_MAX, CKR_DATA_INVALID, 1},
        {"chunk missing", image, 1, CKR_OPERATION_NOT_INITIALIZED, 1},
        {"intact", image, SIZE_MAX, CKR_OK, 2},
    };
    for (const Case& c : cases) {
        // A fresh emulator for each case, so firmware activated in one case cannot carry into the
        // next.
        EmulatorProcess device(Device(kSerial));
        zerv_test::UseHidEmulators({&device});
        std::vector<std::string> chunks;
        update_emu::FirmwareChunkFrames(c.image, 1024, chunks);
        if (c.skipChunk < chunks.size())
            chunks.erase(chunks.begin() + static_cast<long>(c.skipChunk));
        json frames = chunks;
        frames.push_back(update_emu::FirmwareActivateFrame());
        frames.push_back(update_emu::GetTokenInfoFrame());
        json results;
        // The options key is the index of the activate frame, chunks.size(), so the link is
        // reopened right after activation. With chunk 1 removed, the index is one lower and the
        // key follows it.
        json meta = {{std::to_string(chunks.size()), {{"reconnectPort", true}}}};  // the device restarts
        EXPECT_TRUE(Perform({{"deviceCmds", frames}, {"cmdMeta", meta}}, results));
        const json& answers = results["deviceCmds"];
        // Every frame is answered, chunks plus activate plus token information, even when
        // activation is refused.
        ASSERT_EQ(answers.size(), chunks.size() + 2) << c.name;
        EXPECT_EQ(update_emu::ReadAnswer(answers[chunks.size()]).rv, c.activateRv) << c.name;
        // The token information is read over the reopened link and shows which firmware the device
        // runs after activation.
        update_emu::Answer info = update_emu::ReadAnswer(answers[chunks.size() + 1]);
        EXPECT_EQ(info.fwMajor, c.fwMajor) << c.name;
        if (c.activateRv == CKR_OK) {
            EXPECT_EQ(info.fwMinor, 1);
        }
    }
}

namespace {

// Each test gets a fresh update server, a client bound to it and an empty event record; the
// provider stays loaded from the suite setup.
class Sessions : public qorutil_test::UpdateSessions {};

}  // namespace

TEST_F(Sessions, FirmwareUpdateShowsInTheTokenInformation)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    // The manager starts with the provider initialized; the session lets go of it.
    ASSERT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK);
    std::string message;
    // The update returns true and describes the result in message; the server offers 1.16 by
    // default.
    EXPECT_TRUE(m_rpc->UpdateFirmware(kSerial, message));
    EXPECT_EQ(message, "The device firmware was updated to 1.16.");
    EXPECT_EQ(m_events.Texts(),
              (std::vector<std::string>{"Reading the device's firmware version...",
                                        "Sending firmware 1.16 to the device...", "Activating firmware 1.16..."}));
    // Under PKCS#11 a second C_Initialize without C_Finalize returns
    // CKR_CRYPTOKI_ALREADY_INITIALIZED, so CKR_OK here shows the session finalized the provider.
    EXPECT_EQ(pFunctionList->C_Initialize(nullptr), CKR_OK) << "the session finalized the provider";
    // Leaves the provider uninitialized again, because the library stays loaded for the later
    // tests in the suite.
    pFunctionList->C_Finalize(nullptr);

    auto requests = m_server->Requests();
    // One initial update request with checkOnly=false, then three POSTs to /updates/results. All
    // three carry the session header of the first of them.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].query, "version=3.2&sn=" + kSerial + "&checkOnly=false");
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/updates/results");
        EXPECT_EQ(requests[i].Header("session"), requests[1].Header("session"));
    }
    EXPECT_EQ(m_server->OpenSessions(), 0u);

    // Another road: a PKCS#11 client reads the token information.
    std::string out = zerv_test::RunProgram({"pkcs11-tool", "--module", zerv_test::ProviderPath(), "-T"}).output;
    EXPECT_NE(out.find("firmware version   : 1.16"), std::string::npos) << out;
    EXPECT_EQ(SystemState(device)["firmware"], "1.16");

    // The device keeps its new firmware across a restart; nothing is left to update.
    device.restart();
    EXPECT_FALSE(m_rpc->CheckForUpdate(kSerial, message));
    EXPECT_EQ(message, "The device firmware 1.16 is up to date.");
}

// The check returns true when the server offers a newer firmware and false when it offers the
// version the device runs. UpdateFirmware with nothing newer still returns true, with the
// up-to-date message, and installs nothing.
TEST_F(Sessions, UpdateCheckWithAndWithoutAnUpdate)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    std::string message;
    EXPECT_TRUE(m_rpc->CheckForUpdate(kSerial, message));
    EXPECT_EQ(message, "Firmware 1.16 is available (the device runs 1.6).");
    update_emu::Scenario same;
    same.firmwareMinor = 6;
    m_server->SetScenario(same);
    EXPECT_FALSE(m_rpc->CheckForUpdate(kSerial, message));
    EXPECT_EQ(message, "The device firmware 1.6 is up to date.");
    EXPECT_TRUE(m_rpc->UpdateFirmware(kSerial, message));
    EXPECT_EQ(message, "The device firmware 1.6 is up to date.");
    // The "firmware" key shows up in the system file after an install, as in the first session
    // test; its absence means nothing was written.
    EXPECT_FALSE(SystemState(device).contains("firmware")) << "nothing was installed";
}

// The most memory this process has held so far.
long PeakMemoryKiB()
{
    // ru_maxrss is the peak resident size, in KiB on Linux. Since it is a maximum that never
    // falls, a difference between two reads shows only growth beyond the earlier peak.
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A server that nests its reply deeply, asks for huge delays, sends device
// commands for ever, sends a number as a device command or too many device
// messages at once: the session
// fails with a message within its bound, and the device keeps its firmware.
TEST_F(Sessions, AServerOutOfBoundsFailsTheSessionWithAMessage)
{
    // One device serves every case, so traces and the memory peak are read before each case and
    // compared after it.
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    struct Case {
        const char* name;
        update_emu::SessionTrick trick;
        unsigned roundDelayMs;
        bool deepNesting;
        int timeLimitSeconds;
        const char* message;
        int withinSeconds;
    } cases[] = {
        {"nested 100,000 deep", update_emu::SessionTrick::None, 0, true, qorutil::kSessionTimeLimitSeconds,
         "Update failed: unable to parse server response.", 30},
        {"a huge delay", update_emu::SessionTrick::HugeDelay, 0, false, qorutil::kSessionTimeLimitSeconds,
         "Update failed: the server asked for a delay of 4294967295 ms; at most 30000 ms are allowed.", 30},
        {"endless rounds", update_emu::SessionTrick::EndlessRounds, 0, false, qorutil::kSessionTimeLimitSeconds,
         "Update failed: the server sent more than 100 rounds of device commands.", 30},
        {"endless slow rounds", update_emu::SessionTrick::EndlessRounds, 1000, false, 3,
         "Update failed: the session did not end within 3 seconds.", 3 + 30},
        {"a numeric command", update_emu::SessionTrick::NumericCommand, 0, false, qorutil::kSessionTimeLimitSeconds,
         "Update failed: the server sent a device command that is not a text.", 30},
        {"300,000 device messages at once", update_emu::SessionTrick::ManyMessages, 0, false,
         qorutil::kSessionTimeLimitSeconds,
         "Update failed: the server sent 300000 device messages at once; at most 4096 are allowed.", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update_emu::Scenario scenario;
        scenario.trick = c.trick;
        scenario.roundDelayMs = c.roundDelayMs;
        m_server->SetScenario(scenario);
        m_server->ClearFaults();
        // The nesting fault is injected on the update path only; the tricks set through the
        // scenario need no fault.
        if (c.deepNesting)
            m_server->InjectFault(update_emu::Fault::DeepNesting, 1, "/updates/update");
        // In the slow case each round takes 1000 ms. A 3-second limit therefore ends the session
        // long before the cap of 100 rounds would, so the time limit message is the one expected.
        m_rpc->SetSessionTimeLimit(c.timeLimitSeconds);
        std::string message;
        const size_t sentBefore = device.tracedRequests().size();
        const long peakBefore = PeakMemoryKiB();
        auto start = std::chrono::steady_clock::now();
        try {
            m_rpc->UpdateFirmware(kSerial, message);
            ADD_FAILURE() << "nothing thrown; message " << message;
        } catch (const qorutil::Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Each failure must come within its bound; the slow case allows its 3-second limit plus 30
        // seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.withinSeconds));
        if (c.trick == update_emu::SessionTrick::ManyMessages) {
            // Only the version read reached the device; the refusal came
            // before any of the messages was relayed or answered.
            EXPECT_EQ(device.tracedRequests().size(), sentBefore + 1);
            // 150 * 1024 KiB is 150 MiB of growth above the earlier peak.
            EXPECT_LT(PeakMemoryKiB() - peakBefore, 150 * 1024) << "KiB more at the peak";
        }
        EXPECT_FALSE(SystemState(device).contains("firmware")) << "nothing was installed";
    }
    // The client works on: the next session is bounded afresh and succeeds.
    m_server->SetScenario(update_emu::Scenario());
    m_rpc->SetSessionTimeLimit(qorutil::kSessionTimeLimitSeconds);
    std::string message;
    EXPECT_TRUE(m_rpc->CheckForUpdate(kSerial, message));
    EXPECT_EQ(message, "Firmware 1.16 is available (the device runs 1.6).");
}

// A server reply whose fields have the wrong type, or that sends device work
// without a session, fails the session with a message that says what is
// wrong: never success, "no update" or a domain created.
TEST_F(Sessions, RepliesOfTheWrongTypeFailTheSessionWithTheirMessage)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    using Request = std::function<bool(UpdateRPC&, std::string&)>;
    // The four session calls are wrapped to one signature, so one table can drive them all. The
    // join wrapper discards its session and prompt outputs.
    const Request update = [](UpdateRPC& r, std::string& m) { return r.UpdateFirmware(kSerial, m); };
    const Request check = [](UpdateRPC& r, std::string& m) { return r.CheckForUpdate(kSerial, m); };
    const Request create = [](UpdateRPC& r, std::string& m) { return r.CreateDomain(kSerial, m); };
    const Request join = [](UpdateRPC& r, std::string& m) {
        std::string session;
        bool prompt = false;
        return r.JoinDomain(kSerial, m, session, prompt);
    };
    const std::string unreadable = "Update failed: unable to parse server response: ";
    const std::string sessionless = "Update failed: the server sent device commands without a session.";
    struct Case {
        const char* name;
        json finalFields;  // in the command object that ends the request
        std::optional<update_emu::Fault> fault;
        const char* faultPath;
        Request request;
        std::string text;
        // 2 means the first request and one results post; 1 means the session was refused before
        // any results were posted.
        size_t requests;  // what reached the server
    } cases[] = {
        {"an update's error as a string",
         {{"error", "true"}},
         {},
         "",
         update,
         unreadable + "\"error\" is a string, not a boolean.",
         2},
        {"an update's error in an array",
         {{"error", json::array({true})}},
         {},
         "",
         update,
         unreadable + "\"error\" is an array, not a boolean.",
         2},
        {"an update's error as a number",
         {{"error", 1}},
         {},
         "",
         update,
         unreadable + "\"error\" is a number, not a boolean.",
         2},
        {"a domain's error as a string",
         {{"error", "false"}},
         {},
         "",
         create,
         unreadable + "\"error\" is a string, not a boolean.",
         2},
        {"a check's answer as a string",
         {{"updateAvailable", "true"}},
         {},
         "",
         check,
         unreadable + "\"updateAvailable\" is a string, not a boolean.",
         2},
        {"a join's error as a string",
         {{"error", "false"}},
         {},
         "",
         join,
         unreadable + "\"error\" is a string, not a boolean.",
         2},
        {"each field of a results reply in an array", nullptr, update_emu::Fault::WrongFieldTypes, "/updates/results",
         check, unreadable + "\"updateAvailable\" is an array, not a boolean.", 2},
        {"an update's device work without a session", nullptr, update_emu::Fault::MissingSession, "/updates/update",
         update, sessionless, 1},
        {"a domain's device work without a session", nullptr, update_emu::Fault::MissingSession, "/createdomain",
         create, sessionless, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update_emu::Scenario scenario;
        // With the device's own version offered, success would read as "up to date". The thrown
        // error must come instead of that answer.
        scenario.firmwareMinor = 6;  // what the device runs: nothing to install
        scenario.finalFields = c.finalFields;
        m_server->SetScenario(scenario);
        m_server->ClearFaults();
        // Requests are cleared so the count compared below belongs to this case alone.
        m_server->ClearRequests();
        if (c.fault)
            m_server->InjectFault(*c.fault, 1, c.faultPath);
        size_t sentBefore = device.tracedRequests().size();
        // A sentinel: a failed session must leave the caller's message as it was.
        std::string message = "unchanged";
        try {
            bool answer = c.request(*m_rpc, message);
            ADD_FAILURE() << "nothing thrown; " << answer << ", message " << message;
        } catch (const qorutil::Exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_EQ(message, "unchanged");
        EXPECT_EQ(m_server->Requests().size(), c.requests);
        // Only the one-request cases stopped before any device work; in the others the device was
        // read first.
        if (c.requests == 1) {
            EXPECT_EQ(device.tracedRequests().size(), sentBefore) << "nothing reached the device";
        }
    }
    EXPECT_FALSE(SystemState(device).contains("firmware")) << "nothing was installed";
}

// Texts that decide nothing, sent null or of another type, are taken as
// absent, as the protocol has it: the session ends as the fields that
// decide say.
TEST_F(Sessions, AnInformationalTextOfAnotherTypeIsTakenAsAbsent)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    struct Case {
        const char* name;
        json finalFields;
        bool update;  // true: the check, else the creation of a backup domain
    } cases[] = {
        {"a check's null message", {{"message", nullptr}}, true},
        {"a check's message in an array and a null question",
         {{"message", json::array({"Done"})}, {"prompt", nullptr}},
         true},
        {"a domain's null message", {{"message", nullptr}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update_emu::Scenario scenario;
        // With 1.16 offered to a device at 1.6, the check returns true; a bad informational field
        // must not change that.
        scenario.firmwareMinor = 16;  // above the device's 1.6: an update is available
        scenario.finalFields = c.finalFields;
        m_server->SetScenario(scenario);
        std::string message;
        if (c.update) {
            EXPECT_TRUE(m_rpc->CheckForUpdate(kSerial, message));
        } else {
            EXPECT_TRUE(m_rpc->CreateDomain(kSerial, message));
            // The domain is recorded by the server even when the message is null.
            EXPECT_EQ(m_server->CreatedDomains().count(kSerial), 1u) << "the server saw the domain made";
        }
    }
}

TEST_F(Sessions, SessionOnAnAbsentDeviceFails)
{
    EmulatorProcess device(Device(kSerial));
    zerv_test::UseHidEmulators({&device});
    std::string message;
    try {
        m_rpc->UpdateFirmware("FFFFFFFFFFFF", message);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Cannot open the device FFFFFFFFFFFF.");
    }
    // Only the first request reached the server; the failure to open the device ended the session
    // before any results were posted.
    EXPECT_EQ(m_server->Requests().size(), 1u) << "no results were posted";
}

TEST_F(Sessions, CreateAndJoinABackupDomain)
{
    EmulatorProcess a(Device(kSerial));
    zerv_test::UseHidEmulators({&a});
    // The emulator's state file holds a factory backup domain, and the new one must differ from
    // it.
    std::string factoryDomain = SystemState(a)["backupDomain"];
    std::string message;
    EXPECT_TRUE(m_rpc->CreateDomain(kSerial, message));
    EXPECT_EQ(message, "New backup domain created.");
    std::string domain = SystemState(a)["backupDomain"];
    EXPECT_NE(domain, factoryDomain);
    // The server records the same domain value the device now holds.
    EXPECT_EQ(m_server->CreatedDomains()[kSerial], domain);
    EXPECT_EQ(m_events.Texts(), std::vector<std::string>{"Creating a new backup domain..."});

    // Join: the device of the domain is plugged in, the server asks for the
    // new one, which arrives while the question is open.
    std::string session;
    bool prompt = false;
    EXPECT_TRUE(m_rpc->JoinDomain(kSerial, message, session, prompt));
    EXPECT_TRUE(prompt);
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(message, "Insert the device that is to join the backup domain, then answer Yes to join it.");
    EmulatorProcess b(Device(kSecondSerial));
    // The second device joins the emulator set only after the question is open, as a user would
    // plug it in.
    zerv_test::UseHidEmulators({&a, &b});
    std::string factoryB = SystemState(b)["backupDomain"];
    // The answer goes out with the session returned by JoinDomain.
    EXPECT_TRUE(m_rpc->SendPromptResponse(session, message, true));
    EXPECT_EQ(message, "Device " + kSecondSerial + " joined the backup domain.");
    // Events accumulate over the whole test, so the list starts with the creation event.
    EXPECT_EQ(m_events.Texts(),
              (std::vector<std::string>{"Creating a new backup domain...", "Reading the device's backup domain...",
                                        "Looking for the device to join...",
                                        "Joining device " + kSecondSerial + " to the backup domain..."}));
    EXPECT_EQ(SystemState(b)["backupDomain"], domain);
    EXPECT_NE(factoryB, domain);
    // The fresh server has recorded every request of this test, and the one at index 4 carries the
    // answer. The body is compared as exact text, so key order and spacing must match.
    EXPECT_EQ(m_server->Requests()[4].body, R"({"promptResponse":true})");
}

TEST_F(Sessions, AJoinAnsweredNoChangesNothing)
{
    EmulatorProcess a(Device(kSerial)), b(Device(kSecondSerial));
    zerv_test::UseHidEmulators({&a, &b});
    std::string domainB = SystemState(b)["backupDomain"];
    std::string message, session;
    bool prompt = false;
    ASSERT_TRUE(m_rpc->JoinDomain(kSerial, message, session, prompt));
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(m_rpc->SendPromptResponse(session, message, false));
    EXPECT_EQ(message, "The device was not joined to the backup domain.");
    EXPECT_EQ(SystemState(b)["backupDomain"], domainB);
    EXPECT_EQ(m_server->Requests().back().body, R"({"promptResponse":false})");
    // Answering No sent no frame at all to the second device, not even a read.
    EXPECT_EQ(b.tracedRequests().size(), 0u);
}
