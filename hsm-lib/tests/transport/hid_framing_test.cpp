// Plain and channel framing of the HID transport, byte for byte, against the
// scripted hidapi stand-in.

#include "capture_log.h"
#include "exceptions.h"
#include "fake_hid.h"
#include "hid_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

using fakehid::Report;

namespace {

// The channel that GrantChannel hands out in channel-mode tests; its four distinct bytes expose
// any byte-order mistake.
const uint32_t kChannel = 0x11223344;

// Bytes i*7+3 mod 256, e.g. 3, 10, 17. Since 7 is odd, the values repeat only every 256 bytes, so
// a shifted or reordered slice fails the comparison.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// Plain input report: id 2, packet id, then either the length and payload
// (first packet) or payload only.
Report PlainReport(uint8_t reportId, uint8_t packetId, const std::vector<uint8_t>& payload, uint32_t announced = 0)
{
    // A 65-byte report: the first packet carries a 3-byte little-endian length and up to 60
    // payload bytes, and continuations carry up to 63. Unused bytes are 0.
    Report report(65, 0);
    report[0] = reportId;
    report[1] = packetId;
    size_t at = 2;
    if (packetId == 0) {
        report[2] = static_cast<uint8_t>(announced);
        report[3] = static_cast<uint8_t>(announced >> 8);
        report[4] = static_cast<uint8_t>(announced >> 16);
        at = 5;
    }
    std::copy(payload.begin(), payload.end(), report.begin() + at);
    return report;
}

// Queues a whole plain response.
void QueuePlain(const std::vector<uint8_t>& message)
{
    // Example: 100 bytes give a first report with 60 and one continuation with 40. 2048 bytes give
    // 1 + 32 reports.
    size_t first = std::min<size_t>(message.size(), 60);
    fakehid::state().input.push_back(
        PlainReport(2, 0, {message.begin(), message.begin() + first}, static_cast<uint32_t>(message.size())));
    for (size_t at = first; at < message.size(); at += 63) {
        size_t n = std::min<size_t>(message.size() - at, 63);
        fakehid::state().input.push_back(PlainReport(2, 1, {message.begin() + at, message.begin() + at + n}));
    }
}

// Queued channel frames are 64 bytes without a report id and filled with 0xEE, while written ones
// arrive as 65-byte reports starting with id 0. The channel and the 2-byte length are big-endian.
Report InitFrame(uint32_t channel, uint8_t command, uint16_t length, const std::vector<uint8_t>& payload)
{
    Report frame(64, 0xEE);
    frame[0] = channel >> 24, frame[1] = channel >> 16, frame[2] = channel >> 8, frame[3] = channel;
    frame[4] = command;
    frame[5] = length >> 8, frame[6] = length & 0xFF;
    std::copy(payload.begin(), payload.end(), frame.begin() + 7);
    return frame;
}

Report ContFrame(uint32_t channel, uint8_t sequence, const std::vector<uint8_t>& payload)
{
    Report frame(64, 0xEE);
    frame[0] = channel >> 24, frame[1] = channel >> 16, frame[2] = channel >> 8, frame[3] = channel;
    frame[4] = sequence;
    std::copy(payload.begin(), payload.end(), frame.begin() + 5);
    return frame;
}

// Frames of one channel message in order.
std::vector<Report> ChannelFrames(uint32_t channel, const std::vector<uint8_t>& message)
{
    std::vector<Report> frames;
    // The init frame holds 57 payload bytes and each continuation 59, with sequence numbers
    // counting from 0. Example: 150 bytes give init 57, then continuations 0 and 1 with 59 and 34
    // bytes.
    size_t first = std::min<size_t>(message.size(), 57);
    frames.push_back(
        InitFrame(channel, 0xC0, static_cast<uint16_t>(message.size()), {message.begin(), message.begin() + first}));
    uint8_t sequence = 0;
    for (size_t at = first; at < message.size(); at += 59) {
        size_t n = std::min<size_t>(message.size() - at, 59);
        frames.push_back(ContFrame(channel, sequence++, {message.begin() + at, message.begin() + at + n}));
    }
    return frames;
}

// Fixture: SetUp wipes the scripted hidapi state, so each test starts with no devices, callbacks
// or queued input.
class HidFraming : public ::testing::Test {
protected:
    void SetUp() override { fakehid::reset(); }

    // Opens a transport on one maker device; `channel` makes it answer the probe.
    void openDevice(bool channel)
    {
        fakehid::Device device;
        device.path = "/fake/hid0";
        device.serial = L"0123456789AB";
        fakehid::state().devices.push_back(device);
        // With GrantChannel installed, the open-time probe is answered and the transport switches
        // to channel framing; without it the probe times out and the transport keeps plain
        // framing, channelId -1.
        if (channel)
            fakehid::state().onWrite = fakehid::GrantChannel(kChannel);
        transport.setLogTarget(&log);
        transport.setSerial("0123456789AB");
        transport.open();
        ASSERT_EQ(transport.channelId(), channel ? static_cast<int32_t>(kChannel) : -1);
        // Clearing the open-time traffic lets each test count only its own writes and reads.
        fakehid::state().written.clear();
        fakehid::state().reads = 0;
    }

    ostra::CHIDTransport transport;
    CaptureLog log;
};

// ---- plain framing -------------------------------------------------------

struct PlainWriteCase {
    // payloadPerReport lists the payload byte count expected in each written report, in order.
    size_t length;
    std::vector<size_t> payloadPerReport;
};

void PrintTo(const PlainWriteCase& c, std::ostream* os) { *os << c.length; }

class PlainWrite : public HidFraming, public ::testing::WithParamInterface<PlainWriteCase> {};

TEST_P(PlainWrite, SplitsIntoReportsOfTheOutputLength)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    const auto& param = GetParam();
    std::vector<uint8_t> message = Pattern(param.length);
    // write returns the number of message bytes, not the report bytes.
    EXPECT_EQ(transport.write(message.data(), static_cast<uint32_t>(message.size())), static_cast<int>(param.length));

    const auto& written = fakehid::state().written;
    ASSERT_EQ(written.size(), param.payloadPerReport.size());
    size_t at = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        const Report& report = written[i];
        ASSERT_EQ(report.size(), 65u);
        // Output reports use id 1, while queued answers use id 2; packet id 0 marks the first
        // report, and 1 marks every continuation.
        EXPECT_EQ(report[0], 1);
        EXPECT_EQ(report[1], i == 0 ? 0 : 1);
        size_t header = 2;
        if (i == 0) {
            EXPECT_EQ(report[2] | report[3] << 8 | report[4] << 16, static_cast<int>(param.length));
            header = 5;
        }
        size_t n = param.payloadPerReport[i];
        EXPECT_TRUE(std::equal(report.begin() + header, report.begin() + header + n, message.begin() + at))
            << "report " << i;
        // Plain reports pad with zeros, while channel frames fill with 0xEE.
        EXPECT_TRUE(std::all_of(report.begin() + header + n, report.end(), [](uint8_t b) { return b == 0; }))
            << "padding of report " << i;
        at += n;
    }
    EXPECT_EQ(at, param.length);
}

// 2048 = 60 + 31 × 63 + 35, so 33 reports.
std::vector<size_t> Reports2048()
{
    std::vector<size_t> v{60};
    v.insert(v.end(), 31, 63);
    v.push_back(35);
    return v;
}

// Edge cases: 0 bytes sends no report at all; 60 fills the first report exactly; 61 spills one
// byte into a continuation.
INSTANTIATE_TEST_SUITE_P(Lengths, PlainWrite,
                         ::testing::Values(PlainWriteCase{0, {}}, PlainWriteCase{60, {60}}, PlainWriteCase{61, {60, 1}},
                                           PlainWriteCase{2048, Reports2048()}));

TEST_F(HidFraming, PlainReadRoundTripsAWholeMessage)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    std::vector<uint8_t> message = Pattern(2048);
    QueuePlain(message);
    std::vector<uint8_t> buffer(2048);
    ASSERT_EQ(transport.read(buffer.data(), 2048), 2048);
    EXPECT_EQ(buffer, message);
    // One device read per report: 33 for 2048 bytes, so nothing is read twice or skipped.
    EXPECT_EQ(fakehid::state().reads, 33);
}

// The first read takes all 100 bytes off the device; the second is served from what the transport
// kept, without touching the device.
TEST_F(HidFraming, PlainReadServesTheRestFromTheReceiveQueue)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    std::vector<uint8_t> message = Pattern(100);
    QueuePlain(message);
    uint8_t buffer[100];
    ASSERT_EQ(transport.read(buffer, 10), 10);
    EXPECT_TRUE(std::equal(buffer, buffer + 10, message.begin()));
    int readsAfterFirst = fakehid::state().reads;
    ASSERT_EQ(transport.read(buffer, 90), 90);
    EXPECT_TRUE(std::equal(buffer, buffer + 90, message.begin() + 10));
    EXPECT_EQ(fakehid::state().reads, readsAfterFirst) << "the device was read again";
}

// An answer cut off by the timeout is a failure, not a shorter answer; its
// rest, arriving later, is dropped before the next request.
TEST_F(HidFraming, PlainAnswerCutOffByATimeoutFailsAndItsRestIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    std::vector<uint8_t> message = Pattern(100), fresh = {7, 8, 9};
    QueuePlain(message);
    // The 100-byte answer is two reports; holding back the 40-byte continuation makes the first
    // read time out after the first report.
    Report rest = fakehid::state().input.back();
    fakehid::state().input.pop_back();  // the continuation comes too late
    uint8_t buffer[100];
    ASSERT_EQ(transport.read(buffer, 100), 0);
    // The continuation arrives after the timeout; the transport must drop it when the next request
    // is written.
    fakehid::state().input.push_back(rest);
    // The callback queues the fresh answer on the next write and disarms itself, so later writes
    // add nothing.
    fakehid::state().onWrite = [&](const Report&) {
        QueuePlain(fresh);
        fakehid::state().onWrite = nullptr;
    };
    uint8_t request = 1;
    transport.write(&request, 1);
    ASSERT_EQ(transport.read(buffer, sizeof buffer), 3);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), buffer));
    // A single written report means the request alone went out, with no probe from a reopen.
    EXPECT_EQ(fakehid::state().written.size(), 1u) << "drained without reopening the device";
}

// A request that timed out may still be answered. That late answer must never
// be taken for the answer to the next request, in either framing: the plain
// framing drops it when it is there, the channel framing takes a new channel.
TEST_F(HidFraming, LateAnswerIsDroppedBeforeTheNextRequest)
{
    const uint32_t kNewChannel = 0x55667788;
    for (bool channel : {false, true}) {
        SCOPED_TRACE(channel ? "channel" : "plain");
        // Each pass needs its own reset and open, because SetUp ran only once for both passes; the
        // close at the end releases the link for the next pass.
        fakehid::reset();
        ASSERT_NO_FATAL_FAILURE(openDevice(channel));
        uint8_t buffer[200];
        ASSERT_EQ(transport.read(buffer, sizeof buffer), 0);  // silence: the call gave up

        std::vector<uint8_t> late = Pattern(100), fresh = {7, 8, 9};
        // For plain framing the channel argument is ignored; QueuePlain is borrowed to build the
        // reports, and input is emptied around it so that it is left unchanged.
        auto frames = [channel](uint32_t on, const std::vector<uint8_t>& m) {
            if (channel)
                return ChannelFrames(on, m);
            fakehid::state().input.clear();
            QueuePlain(m);
            std::vector<Report> out(fakehid::state().input.begin(), fakehid::state().input.end());
            fakehid::state().input.clear();
            return out;
        };
        std::vector<Report> lateReports = frames(kChannel, late), freshReports = frames(kNewChannel, fresh);
        // In plain framing the late answer is already waiting when the request is written; in
        // channel framing it appears only once the new probe is sent.
        if (!channel)
            for (const Report& r : lateReports)
                fakehid::state().input.push_back(r);  // arrived after the timeout
        fakehid::state().onWrite = [&](const Report& written) {
            // The inline probe check reads written[1] and written[5] because written reports carry
            // the report id at 0. A plain report has packet id 0 at index 1, so it never matches.
            bool probe = written.size() > 5 && written[1] == 0xFF && written[5] == 0x86;
            if (probe) {
                // The late answer still comes on the old channel, then the grant.
                for (const Report& r : lateReports)
                    fakehid::state().input.push_back(r);
                // The grant for a new channel follows the late frames, so the transport must drop
                // the old-channel frames and then use kNewChannel for the request.
                fakehid::state().input.push_back(fakehid::ProbeAnswer(written, kNewChannel));
                return;
            }
            // The fresh answer is sent on kNewChannel, so in channel framing it is read only if
            // the transport really switched channels.
            for (const Report& r : freshReports)
                fakehid::state().input.push_back(r);
            fakehid::state().onWrite = nullptr;
        };
        uint8_t request = 1;
        transport.write(&request, 1);
        ASSERT_EQ(transport.read(buffer, sizeof buffer), 3);
        EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), buffer));
        EXPECT_EQ(transport.channelId(), channel ? static_cast<int32_t>(kNewChannel) : -1);
        transport.close();
    }
}

struct PlainErrorCase {
    const char* name;
    std::vector<Report> input;
    bool readFails;
    const char* message;
};

void PrintTo(const PlainErrorCase& c, std::ostream* os) { *os << c.name; }

class PlainReadError : public HidFraming, public ::testing::WithParamInterface<PlainErrorCase> {};

// A framing error leaves the device open; a failing device read closes it,
// so that the next exchange opens the device afresh.
TEST_P(PlainReadError, FailsWithItsMessage)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    for (const Report& r : GetParam().input)
        fakehid::state().input.push_back(r);
    // With readFails set the queue is empty, and the read's error text, "device gone", becomes the
    // exception message.
    fakehid::state().failNextRead = GetParam().readFails;
    fakehid::state().errorText = L"device gone";
    uint8_t buffer[64];
    try {
        transport.read(buffer, sizeof(buffer));
        FAIL() << "no exception";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
        EXPECT_EQ(e.code(), -1);
    }
    // The device stays open after a framing error and closes only after a failed device read.
    EXPECT_EQ(transport.isOpen(), !GetParam().readFails);
}

// A continuation before any first packet, a wrong report id, and a packet id other than 0 or 1 are
// each framing errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainReadError,
    ::testing::Values(
        PlainErrorCase{"OutOfOrder", {PlainReport(2, 1, {1, 2})}, false, "Invalid HID packet received (out of order)"},
        PlainErrorCase{"BadReportId", {PlainReport(1, 0, {1}, 1)}, false, "Invalid HID report id received"},
        PlainErrorCase{"BadPacketId", {PlainReport(2, 2, {1})}, false, "Invalid HID packet id received"},
        PlainErrorCase{"DeviceReadFails", {}, true, "device gone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidFraming, WritesFailWithTheLibraryTextOrTheirOwn)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    // With no errorText set, hid_error returns null and the transport uses its own text.
    fakehid::state().failWrites = true;
    uint8_t byte = 1;
    try {
        transport.write(&byte, 1);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "HID write failed.");
    }
    EXPECT_FALSE(transport.isOpen()) << "a failed write closes the device";
    // Reopening here keeps failWrites set, so the second write fails as well, now reported with
    // the library text.
    ASSERT_NO_FATAL_FAILURE(openDevice(false));
    fakehid::state().errorText = L"pipe broken";
    try {
        transport.write(&byte, 1);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "pipe broken");
    }
    // After close the handle is null, and write fails before reaching hidapi.
    transport.close();
    try {
        transport.write(&byte, 1);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Null handle");
    }
}

// ---- channel framing -----------------------------------------------------

struct ChannelWriteCase {
    // frames is the number of written frames expected: 1 init plus the continuations.
    size_t length;
    size_t frames;
};

void PrintTo(const ChannelWriteCase& c, std::ostream* os) { *os << c.length; }

class ChannelWrite : public HidFraming, public ::testing::WithParamInterface<ChannelWriteCase> {};

TEST_P(ChannelWrite, SendsAnInitialisationFrameAndSequencedContinuations)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(true));
    std::vector<uint8_t> message = Pattern(GetParam().length);
    ASSERT_EQ(transport.write(message.data(), static_cast<uint32_t>(message.size())), static_cast<int>(message.size()));
    const auto& written = fakehid::state().written;
    ASSERT_EQ(written.size(), GetParam().frames);

    std::vector<uint8_t> expected(message);
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < written.size(); ++i) {
        const Report& r = written[i];
        ASSERT_EQ(r.size(), 65u);
        EXPECT_EQ(r[0], 0) << "report id";
        // Channel bytes sit at report offsets 1..4, one later than in the queued frames because of
        // the report id.
        EXPECT_EQ((uint32_t(r[1]) << 24 | r[2] << 16 | r[3] << 8 | r[4]), kChannel);
        size_t at = 6, room = 59;
        if (i == 0) {
            EXPECT_EQ(r[5], 0xC0);
            EXPECT_EQ(r[6] << 8 | r[7], static_cast<int>(message.size()));
            // The first frame carries command 0xC0 and a big-endian 2-byte length; the sequence
            // numbers of later frames start at 0.
            at = 8, room = 57;
        } else {
            EXPECT_EQ(r[5], i - 1) << "sequence number";
        }
        size_t n = std::min(room, message.size() - sent.size());
        sent.insert(sent.end(), r.begin() + at, r.begin() + at + n);
        EXPECT_TRUE(std::all_of(r.begin() + at + n, r.end(), [](uint8_t b) { return b == 0xEE; }))
            << "fill of frame " << i;
    }
    EXPECT_EQ(sent, message);
}

// 0 bytes still sends one init frame with length 0; 57 fills it exactly; 58 needs one
// continuation; 2048 = 57 + 34 × 59 minus 15, giving 35 frames.
INSTANTIATE_TEST_SUITE_P(Lengths, ChannelWrite,
                         ::testing::Values(ChannelWriteCase{0, 1}, ChannelWriteCase{57, 1}, ChannelWriteCase{58, 2},
                                           ChannelWriteCase{2048, 35}));

TEST_F(HidFraming, ChannelReadSkipsFramesOfOtherChannels)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(true));
    std::vector<uint8_t> message = Pattern(2048);
    std::vector<Report> frames = ChannelFrames(kChannel, message);
    auto& input = fakehid::state().input;
    // One foreign frame comes before the message and one after its first continuation; both must
    // be skipped without breaking the sequence check.
    input.push_back(InitFrame(0x55555555, 0xC0, 3, {9, 9, 9}));  // before the message
    for (size_t i = 0; i < frames.size(); ++i) {
        input.push_back(frames[i]);
        if (i == 1)
            input.push_back(ContFrame(0x55555555, 7, {9}));  // between two continuations
    }
    std::vector<uint8_t> buffer(2048);
    ASSERT_EQ(transport.read(buffer.data(), 2048), 2048);
    EXPECT_EQ(buffer, message);
}

struct ChannelErrorCase {
    const char* name;
    std::vector<Report> input;
    const char* logLine;
};

void PrintTo(const ChannelErrorCase& c, std::ostream* os) { *os << c.name; }

class ChannelReadError : public HidFraming, public ::testing::WithParamInterface<ChannelErrorCase> {};

TEST_P(ChannelReadError, DeliversNothingAndLogsTheResult)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(true));
    for (const Report& r : GetParam().input)
        fakehid::state().input.push_back(r);
    uint8_t buffer[200];
    EXPECT_EQ(transport.read(buffer, sizeof(buffer)), 0);
    // A failed channel read returns 0 and reports its result only in the log, at level 30.
    EXPECT_TRUE(log.has(30, GetParam().logLine)) << log.all();
    EXPECT_TRUE(transport.isOpen()) << "only a failing device read closes the link";
}

TEST_F(HidFraming, ChannelReadFailureClosesTheLink)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(true));
    fakehid::state().failNextRead = true;
    uint8_t buffer[16];
    EXPECT_EQ(transport.read(buffer, sizeof(buffer)), 0);
    // A failed device read is logged with code -127 and, unlike the framing errors, closes the
    // link.
    EXPECT_TRUE(log.has(30, "hid transport received error -127")) << log.all();
    EXPECT_FALSE(transport.isOpen());
}

std::vector<Report> WrongSequence()
{
    std::vector<uint8_t> message = Pattern(150);  // init + continuations 0 and 1
    std::vector<Report> frames = ChannelFrames(kChannel, message);
    // Byte 4 of a queued frame is the sequence number; the second continuation now claims 2
    // instead of 1.
    frames[2][4] = 2;
    return frames;
}

// Command 0xBF frames carry an error code in their first payload byte, and it is logged negated;
// an init frame with length 0 is also rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelReadError,
    ::testing::Values(
        ChannelErrorCase{"WrongSequence", WrongSequence(), "hid transport received error -4"},
        ChannelErrorCase{"ErrorFrame", {InitFrame(kChannel, 0xBF, 1, {6})}, "hid transport received error -6"},
        ChannelErrorCase{
            "ErrorFrameCode127", {InitFrame(kChannel, 0xBF, 1, {0x7F})}, "hid transport received error -127"},
        ChannelErrorCase{"EmptyMessage", {InitFrame(kChannel, 0xC0, 0, {})}, "hid transport received error 0"},
        ChannelErrorCase{"Silence", {}, "hid transport received timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut to the buffer it would pass for a shorter answer: it is a failure, and
// the next message is read whole.
TEST_F(HidFraming, ChannelAnswerLongerThanTheBufferFails)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(true));
    std::vector<uint8_t> first = Pattern(100);
    std::vector<uint8_t> second = {1, 2, 3};
    for (const Report& r : ChannelFrames(kChannel, first))
        fakehid::state().input.push_back(r);
    for (const Report& r : ChannelFrames(kChannel, second))
        fakehid::state().input.push_back(r);
    uint8_t buffer[100];
    // The 100-byte answer does not fit 40 bytes and yields 0; the transport must consume all of
    // its frames, so that the next read gets the 3-byte message whole.
    ASSERT_EQ(transport.read(buffer, 40), 0);
    ASSERT_EQ(transport.read(buffer, 100), 3);
    EXPECT_TRUE(std::equal(buffer, buffer + 3, second.begin()));
}

// Devices whose answer never ends: each read gives up at the transport's
// timeout, however the reports keep coming. Unbounded, the plain drip would
// take hours and the flood would never end.
struct EndlessCase {
    const char* name;
    bool channel;
    int gapMs;
    fakehid::Report (*next)(int sent);
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessAnswer : public HidFraming, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessAnswer, ReadEndsAtTheTimeout)
{
    const EndlessCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(openDevice(c.channel));
    // The transport timeout is set shorter than any endless answer takes to arrive.
    constexpr int kTimeoutMs = 300;
    transport.setTimeout(kTimeoutMs);
    fakehid::state().endless = c.next;
    fakehid::state().gapMs = c.gapMs;
    uint8_t request = 1;
    transport.write(&request, 1);
    uint8_t buffer[2048];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.read(buffer, sizeof buffer), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("measured_ms", static_cast<int>(took.count()));
    // The point is that it ends (a read that waited for the whole answer
    // would have returned it): the bound is loose for a loaded machine.
    EXPECT_LT(took.count(), 60 * 1000);
    // More than one generated report shows that the read was really fed during its wait rather
    // than timing out at once.
    EXPECT_GT(fakehid::state().endlessSent, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndlessAnswer,
    ::testing::Values(
        // 16 MiB announced, then a report every 20 ms.
        EndlessCase{"PlainDripOf16MiB", false, 20,
                    [](int sent) {
                        // 0xFFFFFF bytes announced at 63 bytes per 20 ms report is about 266,000
                        // reports, roughly 89 minutes.
                        return sent == 0 ? PlainReport(2, 0, Pattern(60), 0xFFFFFF) : PlainReport(2, 1, Pattern(63));
                    }},
        // Frames for another channel as fast as they can be read.
        EndlessCase{"ChannelFloodOfAnotherChannel", true, 0,
                    [](int) { return ChannelFrames(kChannel + 1, Pattern(10)).front(); }},
        // Our answer, 7000 bytes announced, one frame every 20 ms.
        EndlessCase{"ChannelDrip", true, 20,
                    [](int sent) {
                        // 7000 bytes need 118 continuations, about 2.4 s at 20 ms each; sequence
                        // numbers are kept below 0x80.
                        return sent == 0 ? InitFrame(kChannel, 0xC0, 7000, Pattern(57))
                                         : ContFrame(kChannel, static_cast<uint8_t>((sent - 1) & 0x7F), Pattern(59));
                    }}),
    [](const ::testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

TEST_F(HidFraming, ProbeFrameIsABroadcastInitialisationWithANonce)
{
    fakehid::Device device;
    device.path = "/fake/hid0";
    device.serial = L"0123456789AB";
    fakehid::state().devices.push_back(device);
    transport.setSerial("0123456789AB");
    transport.open();
    ASSERT_EQ(fakehid::state().written.size(), 1u);
    const Report& probe = fakehid::state().written[0];
    ASSERT_EQ(probe.size(), 65u);
    // Report id 0, broadcast channel, command 0x86, length 8, then the 8-byte nonce at offsets
    // 8..15.
    EXPECT_EQ(Report(probe.begin(), probe.begin() + 8), (Report{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0, 8}));
    // Everything past the nonce is 0xEE fill.
    EXPECT_TRUE(std::all_of(probe.begin() + 16, probe.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(transport.channelId(), -1) << "a silent device keeps the plain framing";
}

struct ProbeCase {
    const char* name;
    std::vector<uint16_t> answerLengths;  // answers the device gives, in order
    int32_t channel;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public HidFraming, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, TakesOnlyAnAnswerOfTheRightLength)
{
    fakehid::Device device;
    device.path = "/fake/hid0";
    device.serial = L"0123456789AB";
    fakehid::state().devices.push_back(device);
    std::vector<uint16_t> lengths = GetParam().answerLengths;
    // The callback answers every probe with one answer per listed length, all granting kChannel,
    // in the listed order.
    fakehid::state().onWrite = [lengths](const Report& probe) {
        if (probe[5] == 0x86)
            for (uint16_t length : lengths)
                fakehid::state().input.push_back(fakehid::ProbeAnswer(probe, kChannel, length));
    };
    transport.setLogTarget(&log);
    transport.setSerial("0123456789AB");
    transport.open();
    EXPECT_EQ(transport.channelId(), GetParam().channel);
    // The detection message is logged at level 20, and only when a channel was taken.
    EXPECT_EQ(log.has(20, "u2f transport detected"), GetParam().channel != -1);
}

// A probe answer whose length is 16 or 18 is ignored, and only the default length 17 grants the
// channel.
INSTANTIATE_TEST_SUITE_P(Answers, Probe,
                         ::testing::Values(ProbeCase{"WrongLengthOnly", {16}, -1},
                                           ProbeCase{"WrongLengthThenRight", {18, 17}, static_cast<int32_t>(kChannel)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
