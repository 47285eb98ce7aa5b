#include "exception.h"

namespace qorutil {

CBuffer::~CBuffer()
{
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

const wchar_t* Throwable::GetWideMessage()
{
    if (!m_wideMessage.empty())
        return m_wideMessage.c_str();
    // wxString rejects invalid UTF-8 as a whole (an empty result).
    wxString text = wxString::FromUTF8(m_message.data(), m_message.size());
    if (text.empty() && !m_message.empty()) {
        for (unsigned char c : m_message)
            m_wideMessage.push_back(static_cast<wchar_t>(c));
    } else {
        m_wideMessage = text.ToStdWstring();
    }
    return m_wideMessage.c_str();
}

}  // namespace qorutil
