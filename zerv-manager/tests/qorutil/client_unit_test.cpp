// Units of the update-server client that need no server: exceptions, the
// proxy lookup, header parsing, command-object flags and progress events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "curl_helper.h"
#include "exception.h"
#include "test_support.h"
#include "zerv_rpc.h"

using nlohmann::json;
using qorutil_test::ScopedEnv;

// Each case checks that what() hands back the constructor's bytes unchanged and that
// GetWideMessage gives the decoded text; the empty message gives an empty wide string rather than
// a failure.
TEST(Exceptions, WideMessageFollowsTheUtf8Message)
{
    struct Case {
        const char* utf8;
        std::wstring wide;
    } cases[] = {
        {"Server error: 500", L"Server error: 500"},
        {"\xE9", std::wstring(1, wchar_t(0xE9))},                               // not UTF-8: widened byte by byte
        {"key \xF0\x9F\x94\x91", L"key " + std::wstring(1, wchar_t(0x1F511))},  // one wide character per code point
        {"", L""},
    };
    for (const Case& c : cases) {
        // Throwable takes the bytes as they are (Exception's wxString could not hold 0xE9 alone).
        qorutil::Throwable t(c.utf8, -1);
        EXPECT_STREQ(t.what(), c.utf8);
        EXPECT_EQ(std::wstring(t.GetWideMessage()), c.wide) << c.utf8;
        // A second call must give the same wide text, so the result does not depend on whether it
        // was asked for before.
        EXPECT_EQ(std::wstring(t.GetWideMessage()), c.wide) << "second call, " << c.utf8;
    }
}

TEST(Exceptions, CopyKeepsMessageAndCodeAndCatchesAsEveryBase)
{
    // The message enters through wxString::FromUTF8 and what() must return the same UTF-8 bytes,
    // so the conversion into and out of wxString has to round-trip the two-byte character.
    qorutil::Exception original(wxString::FromUTF8("Update failed: caf\xC3\xA9"), -1);
    qorutil::Exception copy(original);
    EXPECT_STREQ(copy.what(), "Update failed: caf\xC3\xA9");
    EXPECT_EQ(copy.GetCode(), -1);
    EXPECT_EQ(copy.GetCause(), nullptr);
    // Thrown by value twice: the first catch shows the copy is a std::exception with its message
    // intact, the second that it is also a CQORObject reporting "Exception" as its class name.
    try {
        throw copy;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Update failed: caf\xC3\xA9");
    }
    try {
        throw copy;
    } catch (const qorutil::CQORObject& o) {
        EXPECT_STREQ(o.GetClassName(), "Exception");
    }
}

TEST(Exceptions, ClassNames)
{
    qorutil::Exception e("x", -1);
    qorutil::Throwable t("x", -1);
    qorutil::CBuffer buffer;
    qorutil::CCURLHelper helper;
    EXPECT_STREQ(e.GetClassName(), "Exception");
    EXPECT_STREQ(t.GetClassName(), "Throwable");
    // Buffer and helper report the base's name "CQORObject"; a fresh buffer has size zero and a
    // null data pointer.
    EXPECT_STREQ(buffer.GetClassName(), "CQORObject");
    EXPECT_STREQ(helper.GetClassName(), "CQORObject");
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
}

TEST(Proxy, EnvironmentValues)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool found;
        const char* host;
        long port;
    } cases[] = {
        {{}, false, "", 0},
        {{{"https_proxy", "10.0.0.1:3128"}}, true, "10.0.0.1", 3128},
        {{{"HTTPS_PROXY", "http://proxy.example:8080/"}}, true, "proxy.example", 8080},
        {{{"all_proxy", "10.0.0.2:1080"}}, true, "10.0.0.2", 1080},
        {{{"ALL_PROXY", "10.0.0.3:9"}}, true, "10.0.0.3", 9},
        {{{"https_proxy", "10.0.0.1:3128"}, {"ALL_PROXY", "10.0.0.9:1"}}, true, "10.0.0.1", 3128},
        {{{"https_proxy", ""}, {"ALL_PROXY", "10.0.0.3:9"}}, true, "10.0.0.3", 9},  // empty counts as unset
        {{{"https_proxy", "10.0.0.1"}}, false, "", 0},
        {{{"https_proxy", "10.0.0.1:"}}, false, "", 0},
        {{{"https_proxy", ":3128"}}, false, "", 0},
        {{{"https_proxy", "http=10.0.0.1:3128;https=10.0.0.1:3129"}}, false, "", 0},
        {{{"https_proxy", "https://10.0.0.1:3128"}}, false, "", 0},
        {{{"https_proxy", "user:secret@10.0.0.1:3128"}}, false, "", 0},
        {{{"https_proxy", "10.0.0.1:99999"}}, false, "", 0},
        {{{"https_proxy", "10.0.0.1:3128//"}}, false, "", 0},
        {{{"https_proxy", "10.0.0.1:3128"}, {"ALL_PROXY", ""}}, true, "10.0.0.1", 3128},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.ClearProxies();
        std::string label;
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
            label += std::string(name) + "=" + value + " ";
        }
        // found starts as the opposite of the expected result, so a GetSystemProxy that leaves it
        // untouched fails the check whichever way the case goes.
        bool found = !c.found;
        wxString host;
        long port = 0;
        qorutil::GetSystemProxy("https://update.example", found, host, port);
        EXPECT_EQ(found, c.found) << label;
        if (c.found) {
            EXPECT_EQ(host, c.host) << label;
            EXPECT_EQ(port, c.port) << label;
        }
    }
}

TEST(Proxy, LocalAddressesGoDirect)
{
    ScopedEnv env;
    env.ClearProxies();
    env.Set("https_proxy", "10.0.0.1:3128");
    struct Case {
        const char* url;
        bool proxied;
    } cases[] = {
        {"https://localhost:8443/updates/version", false},
        {"https://192.168.1.20/updates/version", false},
        {"https://update.example/updates/version?sn=localhost", false},  // anywhere in the address
        {"https://update.example/updates/version", true},
        {"https://127.0.0.1:8443/updates/version", true},
    };
    qorutil::CCURLHelper helper;
    for (const Case& c : cases) {
        helper.SetURL(c.url);
        EXPECT_EQ(helper.ProxyUsed(), c.proxied) << c.url;
    }
}

// Port 1 on loopback is expected to refuse connections. With a proxy set, the connect failure's
// text mentions the proxy server; without one, the same code gives the text naming only the
// server.
TEST(Proxy, RefusedProxyNamesTheProxyInTheError)
{
    ScopedEnv env;
    env.ClearProxies();
    env.Set("https_proxy", "127.0.0.1:1");  // nothing listens on port 1
    qorutil::CCURLHelper helper;
    helper.SetURL("https://update.example/updates/version");
    CURLcode rc = helper.Perform();
    EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(helper.GetErrorText(rc), "Connection to server or proxy server failed");
    // Passing nullptr removes the variable; localhost would go direct in any case, so the second
    // connection is made without a proxy.
    env.Set("https_proxy", nullptr);
    helper.SetURL("https://localhost:1/updates/version");
    rc = helper.Perform();
    EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(helper.GetErrorText(rc), "Connection to server failed");
}

// Codes with their own wording get fixed English texts; any other code, such as a write error,
// falls back to libcurl's curl_easy_strerror text.
TEST(Transfer, ErrorTexts)
{
    qorutil::CCURLHelper helper;
    EXPECT_EQ(helper.GetErrorText(CURLE_COULDNT_RESOLVE_PROXY), "Could not resolve proxy server");
    EXPECT_EQ(helper.GetErrorText(CURLE_COULDNT_RESOLVE_HOST), "Could not resolve server host name");
    EXPECT_EQ(helper.GetErrorText(CURLE_OPERATION_TIMEDOUT), "Connection to server timed out");
    EXPECT_EQ(helper.GetErrorText(CURLE_WRITE_ERROR), wxString::FromUTF8(curl_easy_strerror(CURLE_WRITE_ERROR)));
}

// OnHeader is called as libcurl's header callback would be, with size 1 and count set to the line
// length, and must return the full byte count, since libcurl treats a shorter return as an error.
// Repeated headers are joined with a comma, values are trimmed at both ends but keep their inner
// blanks, and a header with no value reads as empty, the same as an absent one.
TEST(Transfer, ResponseHeaderLines)
{
    qorutil::CCURLHelper helper;
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Content-Type:application/json\r\n", "X-Pair: a\r\n",
                             "X-Pair: b\r\n", "X-Blanks:    several   blanks  \r\n", "X-Empty:\r\n", "\r\n"})
        EXPECT_EQ(helper.OnHeader(line, 1, std::strlen(line)), std::strlen(line));
    EXPECT_EQ(helper.GetResponseHeader("Content-Type"), "application/json");
    EXPECT_EQ(helper.GetResponseHeader("content-type"), "");  // names are exact
    EXPECT_EQ(helper.GetResponseHeader("X-Pair"), "a,b");
    EXPECT_EQ(helper.GetResponseHeader("X-Blanks"), "several   blanks");
    EXPECT_EQ(helper.GetResponseHeader("X-Empty"), "");
}

// 6000 is the object's id, which the event carries back. The send made before any target is set is
// not delivered later: only one event is recorded. It arrives as wxEVT_THREAD with int 0 and the
// text decoded from UTF-8.
TEST(Events, UpdateEventCarriesTheTextUnderTheObjectsId)
{
    ZervRPC rpc(6000);
    rpc.SendUpdateEvent("no target: only logged");
    qorutil_test::RecordingTarget target;
    rpc.SetEventTarget(&target);
    rpc.SendUpdateEvent("Flashing \xC3\xA9tape 2");
    ASSERT_EQ(target.events.size(), 1u);
    auto* event = dynamic_cast<wxThreadEvent*>(target.events[0].get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetEventType(), wxEVT_THREAD);
    EXPECT_EQ(event->GetId(), 6000);
    EXPECT_EQ(event->GetInt(), 0);
    EXPECT_EQ(event->GetString(), wxString::FromUTF8("Flashing \xC3\xA9tape 2"));
}

TEST(Commands, FlagsAndMessageOfACommandObject)
{
    struct Case {
        const char* object;
        const char* message;  // after the call, starting from "before"
        bool updateAvailable, error, prompt;
    } cases[] = {
        {R"({})", "before", false, false, false},
        {R"(null)", "before", false, false, false},
        {R"({"message":"Done","updateAvailable":true})", "Done", true, false, false},
        {R"({"message":"Failed","error":true})", "Failed", false, true, false},
        {R"({"message":"Join?","prompt":true})", "Join?", false, false, true},
        // Texts that decide nothing, of another type or null, count as absent.
        {R"({"message":null,"updateAvailable":true})", "before", true, false, false},
        {R"({"message":["Done"],"error":true})", "before", false, true, false},
        {R"({"message":{"text":"Join?"},"prompt":null})", "before", false, false, false},
        {R"({"message":"Join?","prompt":"yes"})", "Join?", false, false, false},
    };
    ZervRPC rpc(6000);
    // Every call starts with all three flags true and the message "before", so the results show
    // the call clears each flag before reading the object and replaces the message only with a
    // string. "prompt" is lenient: null or a string leaves it false without an error, unlike the
    // fields in the next test.
    for (const Case& c : cases) {
        json object = json::parse(c.object);
        std::string message = "before";
        bool u = true, e = true, p = true;
        rpc.JsonCommandsToC(object, message, u, e, p);
        EXPECT_EQ(message, c.message) << c.object;
        EXPECT_EQ(u, c.updateAvailable) << c.object;
        EXPECT_EQ(e, c.error) << c.object;
        EXPECT_EQ(p, c.prompt) << c.object;
    }
}

// A field that decides what happens next, of another type, is never read as
// missing (no error, no update): it fails, naming the field, and leaves the
// message as it was.
TEST(Commands, AFieldOfTheWrongTypeIsRefusedByName)
{
    // Each refusal text starts with the same prefix and names the field and its JSON type. Even
    // null is refused for "error" and "updateAvailable", and a reply that is an array is refused
    // as a whole.
    const std::string unreadable = "unable to parse server response: ";
    struct Case {
        const char* object;
        std::string text;
    } cases[] = {
        {R"({"message":"Done","error":"true"})", unreadable + "\"error\" is a string, not a boolean."},
        {R"({"message":"Done","error":[true]})", unreadable + "\"error\" is an array, not a boolean."},
        {R"({"message":"Done","error":1})", unreadable + "\"error\" is a number, not a boolean."},
        {R"({"message":"Done","updateAvailable":"yes"})",
         unreadable + "\"updateAvailable\" is a string, not a boolean."},
        {R"({"message":"Done","error":null})", unreadable + "\"error\" is null, not a boolean."},
        {R"(["Done"])", unreadable + "the reply is an array, not an object."},
    };
    ZervRPC rpc(6000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        json object = json::parse(c.object);
        std::string message = "before";
        bool u = true, e = true, p = true;
        try {
            rpc.JsonCommandsToC(object, message, u, e, p);
            // Reaching this line means the call returned normally. Only ReplyFieldError is caught,
            // so any other exception type also fails the test.
            ADD_FAILURE() << "nothing thrown";
        } catch (const qorutil::ReplyFieldError& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        // After a refusal the message still holds "before" and every flag reads false, so a
        // refused reply turns nothing on.
        EXPECT_EQ(message, "before");
        EXPECT_FALSE(u || e || p) << "no flag counts from a refused object";
    }
}
