// Device selection, enumeration into slots and the raw port functions against
// the scripted hidapi stand-in.

#include "enumeration.h"
#include "exceptions.h"
#include "fake_hid.h"
#include "hid_transport.h"
#include "raw_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only the manufacturer has a default. The open filter accepts that default maker, so cases pass
// another name only to test that such a device is rejected.
fakehid::Device MakeDevice(const std::string& path, const std::wstring& serial,
                           const std::wstring& manufacturer = L"Ostrane")
{
    fakehid::Device d;
    d.path = path;
    d.serial = serial;
    d.manufacturer = manufacturer;
    return d;
}

// Each row fills the fake device table and sets the transport's filters. It names the path that
// open() must reach, where the first device meeting every filter wins.
struct OpenCase {
    const char* name;
    std::vector<fakehid::Device> devices;
    uint16_t vid, pid, usagePage;
    const char* product;
    const char* serial;
    const char* openedPath;  // null: "Device not detected"
};

// gtest prints a parameter it does not know as raw bytes. Printing the name keeps failure messages
// and test names readable.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFilter : public ::testing::TestWithParam<OpenCase> {
protected:
    // The fake's device list and openedPath are global. Resetting them keeps a previous case's
    // devices or opened path from leaking into this one.
    void SetUp() override { fakehid::reset(); }
};

TEST_P(OpenFilter, ChoosesTheFirstQualifyingDevice)
{
    const OpenCase& c = GetParam();
    // The devices must be in place before open(), since open() enumerates them.
    fakehid::state().devices = c.devices;
    ostra::CHIDTransport transport;
    transport.setVidPid(c.vid, c.pid);
    transport.setUsagePage(c.usagePage);
    transport.setProduct(c.product);
    transport.setSerial(c.serial);
    // Here no device qualifies: open() must throw an IOException with exactly this text and leave
    // the transport closed.
    if (!c.openedPath) {
        try {
            transport.open();
            // If open() wrongly succeeds, the path it reached is reported to show which filter let
            // the device through.
            FAIL() << "opened " << fakehid::state().openedPath;
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Device not detected");
        }
        EXPECT_FALSE(transport.isOpen());
        return;
    }
    transport.open();
    EXPECT_TRUE(transport.isOpen());
    EXPECT_EQ(fakehid::state().openedPath, c.openedPath);
}

// The With* helpers take the device by value and return the changed copy, so they nest, as in
// WithoutManufacturer(WithIds(...)).
fakehid::Device WithIds(fakehid::Device d, uint16_t vid, uint16_t pid)
{
    d.vid = vid;
    d.pid = pid;
    return d;
}

fakehid::Device WithProduct(fakehid::Device d, const std::wstring& product)
{
    d.product = product;
    return d;
}

fakehid::Device WithUsagePage(fakehid::Device d, uint16_t page)
{
    d.usagePage = page;
    return d;
}

fakehid::Device WithoutManufacturer(fakehid::Device d)
{
    d.hasManufacturer = false;
    return d;
}

// Zero vid, pid and usage page and an empty product mean no filter on them. With no vendor ids and
// no serial, nothing opens. With explicit ids, a device from another maker opens (/b, "Other"),
// but one reporting no manufacturer at all is still skipped. In ProductAndSerialBothMatch, /a
// matches only the product and /c only the serial, so /b is the first to match both.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFilter,
    ::testing::Values(
        OpenCase{"OtherMakerNeverOpenedByAnyVendor",
                 {MakeDevice("/a", L"0000000000AB", L"Someone Else")},
                 0,
                 0,
                 0,
                 "",
                 "0000000000AB",
                 nullptr},
        OpenCase{
            "SerialMatchIsCaseSensitive", {MakeDevice("/a", L"0000000000ab")}, 0, 0, 0, "", "0000000000AB", nullptr},
        OpenCase{"SerialFindsTheMakersDevice",
                 {MakeDevice("/a", L"111111111111"), MakeDevice("/b", L"0000000000AB")},
                 0,
                 0,
                 0,
                 "",
                 "0000000000AB",
                 "/b"},
        OpenCase{"AnyVendorWithoutFilterOpensNothing", {MakeDevice("/a", L"0000000000AB")}, 0, 0, 0, "", "", nullptr},
        OpenCase{"VendorAndProductIdsWithoutFilter",
                 {WithIds(MakeDevice("/a", L"1"), 0x1234, 1), WithIds(MakeDevice("/b", L"2", L"Other"), 0x1234, 2)},
                 0x1234,
                 2,
                 0,
                 "",
                 "",
                 "/b"},
        OpenCase{"DeviceWithoutManufacturerSkipped",
                 {WithoutManufacturer(WithIds(MakeDevice("/a", L"1"), 0x1234, 2)),
                  WithIds(MakeDevice("/b", L"2"), 0x1234, 2)},
                 0x1234,
                 2,
                 0,
                 "",
                 "",
                 "/b"},
        OpenCase{"ProductAndSerialBothMatch",
                 {WithProduct(MakeDevice("/a", L"S1"), L"Boot"), WithProduct(MakeDevice("/b", L"S2"), L"Boot"),
                  WithProduct(MakeDevice("/c", L"S2"), L"Zerv HSM")},
                 0,
                 0,
                 0,
                 "Boot",
                 "S2",
                 "/b"},
        OpenCase{"UsagePageFilter",
                 {WithUsagePage(MakeDevice("/a", L"S1"), 0xF1D0), WithUsagePage(MakeDevice("/b", L"S1"), 0xFF00)},
                 0,
                 0,
                 0xFF00,
                 "",
                 "S1",
                 "/b"}),
    [](const auto& info) { return std::string(info.param.name); });

// open() copies the chosen device's product string and release number into the transport. Without
// a report descriptor the write size falls back to 64 data bytes plus the id byte, 65.
TEST(HidOpen, KeepsTheOpenedDevicesProductAndReleaseNumber)
{
    fakehid::reset();
    fakehid::Device d = MakeDevice("/a", L"0000000000AB");
    d.product = L"Zerv HSM 2";
    d.release = 0x0210;
    fakehid::state().devices = {d};
    ostra::CHIDTransport transport;
    transport.setSerial("0000000000AB");
    transport.open();
    EXPECT_EQ(transport.product(), "Zerv HSM 2");
    EXPECT_EQ(transport.releaseNumber(), 0x0210);
    EXPECT_EQ(transport.writePacketSize(), 65) << "no report descriptor: 64-byte reports";
    EXPECT_STREQ(transport.name(), "HID");
}

// ---- enumeration ---------------------------------------------------------

std::vector<std::string> ListOf(char** list)
{
    // Reading stops at a null list or at the null entry that ends the array.
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p)
        out.emplace_back(*p);
    return out;
}

TEST(HidEnumeration, ListIsSortedUniqueAndFilteredByMaker)
{
    fakehid::reset();
    fakehid::state().devices = {
        MakeDevice("/1", L"BBBBBBBBBBBB"),           MakeDevice("/2", L"AAAAAAAAAAAA"),
        MakeDevice("/3", L"BBBBBBBBBBBB"),           MakeDevice("/4", L"CCCC"),
        MakeDevice("/5", L"000000000000", L"Other"), MakeDevice("/6", L""),
    };
    // With no vendor ids, only the maker's devices are listed. The duplicate BBBB serial appears
    // once, the empty serial is dropped and the rest come out sorted.
    char** any = pListDevices(0, 0);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(ListOf(any), (std::vector<std::string>{"AAAAAAAAAAAA", "BBBBBBBBBBBB", "CCCC"}));
    vFreeDeviceList(any);

    // With explicit ids the maker check is dropped, so the other maker's 000000000000 joins the
    // list. The empty serial is still absent.
    char** byIds = pListDevices(0x0483, 0xA2AC);
    EXPECT_EQ(ListOf(byIds), (std::vector<std::string>{"000000000000", "AAAAAAAAAAAA", "BBBBBBBBBBBB", "CCCC"}));
    vFreeDeviceList(byIds);

    // No match still yields a list, one holding only its terminating null. vFreeDeviceList accepts
    // that list and also a null pointer.
    char** none = pListDevices(0x0001, 0x0001);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    vFreeDeviceList(none);
    vFreeDeviceList(nullptr);
}

// Only a serial the slot's transport can find again (12 upper-case
// hexadecimal digits) makes a slot: a lower-case or non-hexadecimal one would
// make a slot whose every open fails.
TEST(HidEnumeration, SlotsForTwelveUpperCaseHexadecimalSerialsInListOrder)
{
    fakehid::reset();
    // Only /1 and /5 qualify. /2 has 8 digits, /3 is lower-case and /4 has a non-hexadecimal G.
    fakehid::state().devices = {MakeDevice("/1", L"0000000000AB"), MakeDevice("/2", L"FFFFFFFF"),
                                MakeDevice("/3", L"00000000000a"), MakeDevice("/4", L"00000000000G"),
                                MakeDevice("/5", L"0123456789EF")};
    std::vector<uint64_t> ids = EnumerateHIDSlots(nullptr);
    // The id holds the serial's byte pairs in reverse order. For 0123456789EF the pairs 01 23 45
    // 67 89 EF become 0xEF8967452301, and 0000000000AB becomes 0xAB0000000000.
    EXPECT_EQ(ids, (std::vector<uint64_t>{0xAB0000000000ull, 0xEF8967452301ull}));
    for (uint64_t id : ids) {
        std::unique_ptr<ostra::CTransport> transport(CreateHIDTransport(id, nullptr));
        EXPECT_NO_THROW(transport->open()) << std::hex << id;
    }
}

TEST(HidEnumeration, DeviceIdRoundTripsThroughTheFactory)
{
    fakehid::reset();
    fakehid::state().devices = {MakeDevice("/1", L"0000000000AB"), MakeDevice("/2", L"123456ABCDEF")};
    std::vector<uint64_t> ids = EnumerateHIDSlots(nullptr);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], 0xAB0000000000ull);
    for (size_t i = 0; i < ids.size(); ++i) {
        // The factory turns the id back into the same 12-digit serial text. It sets a 10000 ms
        // timeout and vendor id 0, so the serial alone selects the device that open() reaches.
        std::unique_ptr<ostra::CTransport> t(CreateHIDTransport(ids[i], nullptr));
        auto* hid = dynamic_cast<ostra::CHIDTransport*>(t.get());
        ASSERT_NE(hid, nullptr);
        EXPECT_EQ(hid->serial(), i == 0 ? "0000000000AB" : "123456ABCDEF");
        EXPECT_EQ(hid->getTimeout(), 10000);
        EXPECT_EQ(hid->vid(), 0);
        t->open();
        EXPECT_EQ(fakehid::state().openedPath, i == 0 ? "/1" : "/2");
    }
}

TEST(IpEnumeration, OneSlotAndNoTransportForOtherIds)
{
    // The IP enumerator always offers the single slot 0, and its factory returns null for any
    // other id.
    EXPECT_EQ(EnumerateIPSlots(nullptr), std::vector<uint64_t>{0});
    EXPECT_EQ(CreateIPTransport(1, nullptr), nullptr);
}

// ---- raw port functions --------------------------------------------------

TEST(RawPort, OpenWithoutDevicePrintsAndReturnsNull)
{
    fakehid::reset();
    testing::internal::CaptureStderr();
    // The raw C entry point does not throw. It prints the exception text after a fixed prefix and
    // returns null.
    void* port = pOpenPort(0x0483, 0xA2AC, 1000, nullptr, "0000000000AB");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(err, "Error opening port: Device not detected\n");
}

TEST(RawPort, NullHandleFailsSilently)
{
    // A null handle is rejected before any work. Nothing is printed and len keeps its value 7.
    testing::internal::CaptureStderr();
    uint32_t len = 7;
    uint8_t buf[8] = {};
    EXPECT_FALSE(bRead(nullptr, buf, &len));
    EXPECT_EQ(len, 7u);
    EXPECT_FALSE(bWrite(nullptr, buf, 1));
    vClosePort(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RawPort, FailuresPrintTheirLinesAndNeverThrow)
{
    fakehid::reset();
    fakehid::state().devices = {MakeDevice("/1", L"0000000000AB")};
    // A null serial applies no serial filter, so the only device /1 opens. The timeout argument
    // becomes the transport's timeout.
    void* port = pOpenPort(0x0483, 0xA2AC, 50, nullptr, nullptr);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(static_cast<ostra::CHIDTransport*>(port)->getTimeout(), 50);

    uint8_t buf[16] = {1, 2, 3};
    uint32_t len = sizeof(buf);
    // With no input queued the read times out and counts as success with len 0. Only a malformed
    // report is a failure.
    EXPECT_TRUE(bRead(port, buf, &len)) << "a silent device is no failure";
    EXPECT_EQ(len, 0u);

    testing::internal::CaptureStderr();
    // A 65-byte report whose first byte is id 9 is refused. The read returns false and sets len to
    // 0.
    fakehid::state().input.push_back(fakehid::Report(65, 9));  // report id 9
    len = sizeof(buf);
    EXPECT_FALSE(bRead(port, buf, &len));
    EXPECT_EQ(len, 0u);
    // The write failure prints the fake's error text straight after the prefix, with no separator,
    // as the expected output shows.
    fakehid::state().failWrites = true;
    fakehid::state().errorText = L"gone";
    EXPECT_FALSE(bWrite(port, buf, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error reading from portInvalid HID report id received\nError writing to portgone\n");
    // Closing must close the fake device, which the fake's open flag records.
    vClosePort(port);
    EXPECT_FALSE(fakehid::state().open);
}

// ---- output report length from the report descriptor -----------------------

struct DescriptorCase {
    const char* name;
    std::vector<uint8_t> descriptor;
    int length;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class ReportDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

// The result is the longest output report in bytes plus one for the report id, or 0 when the
// descriptor declares no output report or ends inside an item.
TEST_P(ReportDescriptor, LongestOutputReportPlusTheIdByte)
{
    const auto& d = GetParam().descriptor;
    EXPECT_EQ(ostra::OutputReportLength(d.data(), d.size()), GetParam().length);
}

// In the second case report 2 holds 2 × 16 + 8 = 40 bits, 5 bytes. Report 1's 32 bytes are longer,
// so the result is 32 + 1 = 33. In Truncated, 0x96 announces two data bytes but only one follows.
INSTANTIATE_TEST_SUITE_P(Cases, ReportDescriptor,
                         ::testing::Values(
                             // Usage page FIDO, collection, 64 x 8-bit input, 64 x 8-bit output.
                             DescriptorCase{
                                 "SixtyFourByteReports",
                                 {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                  0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21, 0x95, 0x40, 0x91, 0x02, 0xC0},
                                 65},
                             // Report 1: 32-byte output; report 2: 2 x 16-bit output plus 8 bits.
                             DescriptorCase{"LongestOfSeveralReportIds",
                                            {0x85, 0x01, 0x75, 0x08, 0x95, 0x20, 0x91, 0x02, 0x85, 0x02, 0x75,
                                             0x10, 0x95, 0x02, 0x91, 0x02, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02},
                                            33},
                             DescriptorCase{"InputOnly", {0x75, 0x08, 0x95, 0x40, 0x81, 0x02}, 0},
                             DescriptorCase{"Truncated", {0x75, 0x08, 0x96, 0x40}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
