#pragma once
// An in-memory transport whose answers a test scripts. Requests are decoded with
// protobuf (independently of the provider's nanopb code) and recorded.

#include "transport.h"
#include "zerv_wire.pb.h"

#include <functional>
#include <string>
#include <vector>

namespace zerv_test {

class ScriptedTransport : public ostra::CTransport {
public:
    // Returns the encoded Response for one request; an empty string means no answer.
    using Responder = std::function<std::string(const zerv::Request&)>;

    void open() override;
    bool isOpen() override { return m_open; }
    void close() override
    {
        m_open = false;
        ++closes;
    }
    void setTimeout(int milliseconds) override;
    int getTimeout() override { return m_timeout; }
    int read(uint8_t* buffer, uint32_t length) override;
    int write(const uint8_t* data, uint32_t length) override;
    int write(const std::string& data) override
    {
        return write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    const char* name() override { return transportName.c_str(); }

    Responder responder;                  // default: rv 0 and nothing else
    std::vector<std::string> writes;      // raw request bytes, in order
    std::vector<zerv::Request> requests;  // the same, decoded
    std::vector<int> timeouts;            // every setTimeout value, in order
    bool throwOnOpen = false;
    bool throwOnWrite = false;
    bool throwOnRead = false;
    int opens = 0;
    int closes = 0;
    std::string transportName = "TCP";

    // Requests with this function code.
    std::vector<zerv::Request> requestsFor(uint32_t function) const;

private:
    bool m_open = false;
    int m_timeout = 0;
    std::string m_pending;
};

// Makes C_Initialize create `count` scripted slots; call before C_Initialize.
void UseScriptedSlots(int count);
// The transports the last C_Initialize created, by slot (owned by the provider's slot map).
std::vector<ScriptedTransport*>& ScriptedTransports();

// Puts every scripted slot back on the default answer (rv 0), so that nothing
// a finished test's responder captured is reached afterwards.
void ForgetResponders();

// An encoded Response built by `fill` (rv defaults to 0). Missing required
// fields are allowed, so tests can send malformed answers.
std::string Answer(const std::function<void(zerv::Response&)>& fill = {});

}  // namespace zerv_test
