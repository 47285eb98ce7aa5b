#pragma once
// One libcurl easy handle for the update-server client: request headers that
// accumulate, the response headers of the last transfer, the user's proxy,
// and the user texts of libcurl's errors.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include <wx/stream.h>
#include <wx/string.h>

#include "qorobject.h"

namespace qorutil {

// Every reply of the update server is a small JSON text (firmware travels
// as many small device messages); anything beyond this is refused.
constexpr size_t kMaxResponseSize = 4 * 1024 * 1024;

class CCURLHelper : public CQORObject {
public:
    CCURLHelper() = default;
    CCURLHelper(const CCURLHelper&) = delete;
    CCURLHelper& operator=(const CCURLHelper&) = delete;
    ~CCURLHelper() override;

    virtual size_t OnWrite(const char* data, size_t size, size_t count);
    virtual size_t OnHeader(const char* data, size_t size, size_t count);
    // Creates and configures the handle on first use; throws
    // qorutil::Exception "failed to init curl" when libcurl cannot make one.
    virtual void Init();

    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    // Takes effect only before the handle exists.
    void SetConnectTimeout(int seconds) { m_connectTimeout = seconds; }
    // A transfer that has not ended after this long fails with
    // CURLE_OPERATION_TIMEDOUT; 0 waits for ever. Takes effect only before
    // the handle exists.
    void SetTransferTimeout(int seconds) { m_transferTimeout = seconds; }
    // The most body bytes one transfer may bring; a reply that goes beyond
    // (a large one, or a chunked one that never ends) is cut off while it
    // arrives and the transfer fails with CURLE_WRITE_ERROR.
    void SetMaxResponseSize(size_t bytes) { m_maxResponseSize = bytes; }
    // True when the last transfer was cut off by that limit.
    bool ResponseTooLarge() const { return m_responseTooLarge; }
    // A transfer stops (CURLE_ABORTED_BY_CALLBACK) soon after this flag is
    // set, as when nobody waits for its answer any more; the flag must
    // outlive the helper. Null: none.
    void SetStopFlag(const std::atomic<bool>* flag) { m_stopFlag = flag; }
    // A transfer also stops once this moment has passed; max(): never.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    bool DeadlinePassed() const { return std::chrono::steady_clock::now() >= m_deadline; }
    // The CA bundle that server certificates must chain to; empty: the
    // system trust store. It is read now, as a regular file of at most
    // kMaxCaBundleSize bytes; one that is refused (missing, a FIFO, a
    // folder, too large) fails every transfer with CURLE_SSL_CACERT_BADFILE
    // before anything is sent, and GetErrorText says why, naming the file.
    void SetCABundle(const std::string& path);
    void SetUserAgent(const char* agent);
    void SetURL(const wxString& url);
    void SetRequestHeader(const wxString& name, const wxString& value);
    // The request body of the next transfer only, which makes it a POST. The
    // bytes must stay valid until that transfer ends.
    void SetPostBody(const char* data, size_t length);
    CURL* GetHandle();

    CURLcode Get(wxOutputStream* body);
    CURLcode Perform();
    long GetResponseCode();
    wxString GetResponseHeader(const wxString& name) const;
    wxString GetErrorText(CURLcode code) const;
    bool ProxyUsed() const { return m_proxyUsed; }

private:
    std::map<wxString, wxString> m_responseHeaders;
    std::map<wxString, wxString> m_requestHeaders;
    CURL* m_handle = nullptr;
    wxOutputStream* m_body = nullptr;
    std::string m_caRefused;  // why the CA bundle was refused; empty: none was
    bool m_proxyUsed = false;
    bool m_hasPostBody = false;
    bool m_responseTooLarge = false;
    size_t m_received = 0;
    size_t m_maxResponseSize = kMaxResponseSize;
    const std::atomic<bool>* m_stopFlag = nullptr;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    int m_connectTimeout = 15;
    int m_transferTimeout = 60;
};

// The user's proxy: the first of https_proxy, HTTPS_PROXY, all_proxy and
// ALL_PROXY that is set and not empty, as host:port (an "http://" in front
// and one "/" at the end are allowed). Anything else means no proxy. The
// address is not consulted.
void GetSystemProxy(const wxString& url, bool& found, wxString& host, long& port);

}  // namespace qorutil
