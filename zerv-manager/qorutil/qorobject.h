#pragma once
// Root of the update-server client's classes, and its byte buffer.

#include <cstdint>

namespace qorutil {

class CQORObject {
public:
    CQORObject() = default;
    CQORObject(const CQORObject&) {}
    CQORObject& operator=(const CQORObject&) { return *this; }
    virtual ~CQORObject() = default;
    virtual const char* GetClassName() const { return "CQORObject"; }
};

// An owned block of bytes. Nothing in the client reads or writes one yet; it
// is part of the library's interface.
class CBuffer : public CQORObject {
public:
    CBuffer() = default;
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;
    ~CBuffer() override;

    const uint8_t* Data() const { return m_data; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_capacity; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};

}  // namespace qorutil
