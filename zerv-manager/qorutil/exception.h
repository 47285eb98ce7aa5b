#pragma once
// The exceptions of the update-server client: a complete user message (UTF-8)
// and a code. Callers catch std::exception and show what().

#include <exception>
#include <memory>
#include <string>

#include <wx/string.h>

#include "qorobject.h"

namespace qorutil {

class Throwable : public CQORObject, public std::exception {
public:
    Throwable(const std::string& messageUtf8, int code) : m_message(messageUtf8), m_code(code) {}
    Throwable(const Throwable& other) : CQORObject(), std::exception(), m_message(other.m_message), m_code(other.m_code)
    {
    }
    Throwable& operator=(const Throwable&) = delete;

    const char* GetClassName() const override { return "Throwable"; }
    // The message as wide text, converted once and kept. A message that is
    // not valid UTF-8 is widened byte by byte.
    virtual const wchar_t* GetWideMessage();
    virtual int GetCode() const { return m_code; }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
    int m_code;
    std::wstring m_wideMessage;
};

class Exception : public Throwable {
public:
    Exception(const wxString& message, int code) : Throwable(message.utf8_string(), code) {}
    // The copy does not take over the cause.
    Exception(const Exception& other) : Throwable(other) {}

    const char* GetClassName() const override { return "Exception"; }
    const CQORObject* GetCause() const { return m_cause.get(); }

private:
    std::unique_ptr<CQORObject> m_cause;  // nothing attaches one
};

// A field of a server reply that holds another JSON type than the protocol
// gives it. Its message names the field; each request puts its own failure
// text in front ("Update failed: ...").
class ReplyFieldError : public Exception {
public:
    explicit ReplyFieldError(const wxString& message) : Exception(message, -1) {}
    const char* GetClassName() const override { return "ReplyFieldError"; }
};

}  // namespace qorutil
