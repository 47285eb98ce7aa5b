#include "curl_helper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <wx/intl.h>

#include "exception.h"
#include "file_reader.h"

namespace qorutil {

CCURLHelper::~CCURLHelper()
{
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

void CCURLHelper::Init()
{
    if (m_handle)
        return;
    m_handle = curl_easy_init();
    if (!m_handle)
        throw Exception("failed to init curl", -1);
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_connectTimeout));
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &CCURLHelper::WriteCallback);
    curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, &CCURLHelper::HeaderCallback);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, this);
    // The progress callback ends a transfer that is no longer wanted or
    // has run past its deadline; libcurl calls it at least once a second.
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &CCURLHelper::ProgressCallback);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    // Transfers run on worker threads: no signals for DNS time-outs.
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 would deliver lower-case header names, and the server's exact
    // "Content-Type" would no longer be found.
    curl_easy_setopt(m_handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A server that never answers must not hold the caller's thread (and
    // the window waiting for it) for ever. Every reply is a small JSON text.
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT, static_cast<long>(m_transferTimeout));
    // The update server is reached over TLS only: an address of any other
    // scheme (http, file, ...) is refused by libcurl before anything is sent.
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

size_t CCURLHelper::WriteCallback(char* data, size_t size, size_t count, void* self)
{
    return static_cast<CCURLHelper*>(self)->OnWrite(data, size, count);
}

size_t CCURLHelper::HeaderCallback(char* data, size_t size, size_t count, void* self)
{
    return static_cast<CCURLHelper*>(self)->OnHeader(data, size, count);
}

int CCURLHelper::ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const CCURLHelper* helper = static_cast<const CCURLHelper*>(self);
    bool stop = (helper->m_stopFlag && helper->m_stopFlag->load()) || helper->DeadlinePassed();
    return stop ? 1 : 0;
}

size_t CCURLHelper::OnWrite(const char* data, size_t size, size_t count)
{
    size_t bytes = size * count;
    m_received += bytes;
    if (m_received > m_maxResponseSize) {
        m_responseTooLarge = true;
        return 0;
    }
    if (m_body) {
        m_body->Write(data, bytes);
        if (m_body->GetLastError() != wxSTREAM_NO_ERROR)
            return 0;
    }
    return count;
}

size_t CCURLHelper::OnHeader(const char* data, size_t size, size_t count)
{
    wxString line = wxString::FromUTF8(data, size * count);
    line.Trim(true);
    int colon = line.Find(':');
    if (line.empty() || colon == wxNOT_FOUND)
        return count;
    wxString name = line.Left(colon);
    name.Trim(true);
    wxString value = line.Mid(colon + 1);
    value.Trim(false);
    value.Trim(true);
    auto it = m_responseHeaders.find(name);
    if (it != m_responseHeaders.end())
        it->second += "," + value;
    else
        m_responseHeaders[name] = value;
    return count;
}

void CCURLHelper::SetCABundle(const std::string& path)
{
    Init();
    m_caRefused.clear();
    if (path.empty())
        return;
    // Read here by the rule for files the user names and handed to libcurl
    // as bytes: a FIFO, a folder or a huge file named as the bundle fails the
    // transfer at once, and nothing can be swapped in between a check and
    // libcurl's own open.
    std::vector<unsigned char> bytes;
    std::string why;
    ReadResult loaded = ReadRegularFile(path, kMaxCaBundleSize, bytes, why);
    if (loaded == ReadResult::kMissing)
        why = "Cannot open " + path + ": " + std::strerror(ENOENT) + ".";
    if (loaded != ReadResult::kRead) {
        m_caRefused = why;
        return;
    }
    curl_blob blob{bytes.data(), bytes.size(), CURL_BLOB_COPY};
    curl_easy_setopt(m_handle, CURLOPT_CAINFO_BLOB, &blob);
    // Only the named bundle: not the system's certificate folder beside it.
    curl_easy_setopt(m_handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

void CCURLHelper::SetUserAgent(const char* agent)
{
    Init();
    curl_easy_setopt(m_handle, CURLOPT_USERAGENT, agent);
}

void CCURLHelper::SetURL(const wxString& url)
{
    Init();
    curl_easy_setopt(m_handle, CURLOPT_URL, url.utf8_string().c_str());
    bool found = false;
    wxString host;
    long port = 0;
    GetSystemProxy(url, found, host, port);
    if (found && !url.Contains("localhost") && !url.Contains("192.168.")) {
        curl_easy_setopt(m_handle, CURLOPT_PROXY, wxString::Format("%s:%ld", host, port).utf8_string().c_str());
        m_proxyUsed = true;
    } else {
        // An empty proxy also keeps libcurl from taking one from the environment.
        curl_easy_setopt(m_handle, CURLOPT_PROXY, "");
        m_proxyUsed = false;
    }
}

void CCURLHelper::SetRequestHeader(const wxString& name, const wxString& value) { m_requestHeaders[name] = value; }

void CCURLHelper::SetPostBody(const char* data, size_t length)
{
    Init();
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, data);
    m_hasPostBody = true;
}

CURL* CCURLHelper::GetHandle()
{
    Init();
    return m_handle;
}

CURLcode CCURLHelper::Get(wxOutputStream* body)
{
    m_body = body;
    CURLcode rc = Perform();
    m_body = nullptr;
    return rc;
}

CURLcode CCURLHelper::Perform()
{
    Init();
    if (!m_caRefused.empty())
        return CURLE_SSL_CACERT_BADFILE;  // GetErrorText names the file and why
    m_responseHeaders.clear();
    m_received = 0;
    m_responseTooLarge = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : m_requestHeaders) {
        // "Name:" (no value) keeps libcurl from sending its own header of that
        // name; "Name: value" sends the value.
        wxString line = value.empty() ? name + ":" : name + ": " + value;
        list = curl_slist_append(list, line.utf8_string().c_str());
    }
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, list);
    // libcurl keeps the method of the handle's last transfer: a handle reused
    // after a POST would post again, from a body that no longer exists.
    if (!m_hasPostBody)
        curl_easy_setopt(m_handle, CURLOPT_HTTPGET, 1L);
    CURLcode rc = curl_easy_perform(m_handle);
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(list);
    m_hasPostBody = false;
    return rc;
}

long CCURLHelper::GetResponseCode()
{
    long code = 0;
    if (curl_easy_getinfo(GetHandle(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return -1;
    return code;
}

wxString CCURLHelper::GetResponseHeader(const wxString& name) const
{
    auto it = m_responseHeaders.find(name);
    return it == m_responseHeaders.end() ? wxString() : it->second;
}

wxString CCURLHelper::GetErrorText(CURLcode code) const
{
    if (code == CURLE_WRITE_ERROR && m_responseTooLarge)
        return _("Server response too large");
    if (code == CURLE_SSL_CACERT_BADFILE && !m_caRefused.empty())
        return wxString::Format(_("The CA bundle is refused: %s"), wxString::FromUTF8(m_caRefused));
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return _("The server address is not an https address");
    case CURLE_COULDNT_RESOLVE_PROXY: return _("Could not resolve proxy server");
    case CURLE_COULDNT_RESOLVE_HOST: return _("Could not resolve server host name");
    case CURLE_COULDNT_CONNECT:
        return m_proxyUsed ? _("Connection to server or proxy server failed") : _("Connection to server failed");
    case CURLE_OPERATION_TIMEDOUT: return _("Connection to server timed out");
    case CURLE_ABORTED_BY_CALLBACK:
        return DeadlinePassed() ? _("The session ran past its time limit") : _("The request was stopped");
    default: return wxGetTranslation(wxString::FromUTF8(curl_easy_strerror(code)));
    }
}

void GetSystemProxy(const wxString&, bool& found, wxString& host, long& port)
{
    found = false;
    const char* value = nullptr;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (!value)
        return;
    std::string text = value;
    if (text.rfind("http://", 0) == 0)
        text.erase(0, 7);
    if (!text.empty() && text.back() == '/')
        text.pop_back();
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
        return;
    long number = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return;
        number = number * 10 + (text[i] - '0');
    }
    if (number < 1 || number > 65535)
        return;
    host = wxString::FromUTF8(text.substr(0, colon));
    port = number;
    found = true;
}

}  // namespace qorutil
