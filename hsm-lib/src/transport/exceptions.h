/*
 * Defines an exception hierarchy. Throwable keeps its own string copy of the message and an
 * integer code, Exception adds a cause that it owns and deletes, and IOException defaults the code
 * to -1.
 */
#pragma once
// The provider's own exception family. Callers catch std::exception and use what().

#include <cstdint>
#include <exception>
#include <string>

class Throwable : public std::exception {
public:
    Throwable(const char* message, int code);
    Throwable(const char16_t* message, int code);
    Throwable(const Throwable& other) = default;
    ~Throwable() override = default;
    const char* what() const noexcept override { return m_message.c_str(); }
    virtual int code() const { return m_code; }

private:
    std::string m_message;
    int32_t m_code;
};

class Exception : public Throwable {
public:
    using Throwable::Throwable;
    // A copy carries no cause.
    Exception(const Exception& other) : Throwable(other) {}
    ~Exception() override { delete m_cause; }
    void setCause(Throwable* cause)
    {
        // The previous cause is deleted on replacement, so the pointer passed in becomes owned by
        // this exception and must not be deleted elsewhere.
        delete m_cause;
        m_cause = cause;
    }
    const Throwable* cause() const { return m_cause; }

private:
    // Not copied by the copy constructor, since two exceptions holding the same pointer would both
    // delete it.
    Throwable* m_cause = nullptr;
};

class IOException : public Exception {
public:
    IOException(const char* message, int code = -1) : Exception(message, code) {}
    IOException(const char16_t* message, int code = -1) : Exception(message, code) {}
    IOException(const IOException& other) = default;
};
