#include "exceptions.h"

Throwable::Throwable(const char* message, int code) : m_message(message ? message : "null"), m_code(code) {}

Throwable::Throwable(const char16_t* message, int code) : m_code(code)
{
    if (!message) {
        m_message = "null";
        return;
    }
    // Each UTF-16 unit keeps only its low byte; the text keeps its length.
    for (const char16_t* p = message; *p; ++p)
        m_message.push_back(static_cast<char>(*p & 0xFF));
}
