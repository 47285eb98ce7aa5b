/*
 * Stands in for the device link: UseScriptedSlots installs an enumerator and a factory on the
 * CContext singleton, and each transport the factory makes joins a shared registry. Each write is
 * recorded raw and parsed as a zerv::Request, and the test's responder turns it into an answer
 * that waits until the next read hands it out. Flags make open, write or read throw IOException to
 * drive error paths.
 */
#include "scripted_transport.h"

#include "context.h"
#include "exceptions.h"

namespace zerv_test {

namespace {

ostra::CTransport* CreateScripted(uint64_t, CContext*)
{
    // The id and context are ignored; the pointer goes into ScriptedTransports so tests can reach
    // each transport the provider opens.
    auto* transport = new ScriptedTransport();
    ScriptedTransports().push_back(transport);
    return transport;
}

int g_slotCount = 0;

std::vector<uint64_t> EnumerateScripted(CContext*)
{
    // Each enumeration empties the registry, which then lists only transports created after it.
    ScriptedTransports().clear();
    std::vector<uint64_t> ids;
    for (int i = 0; i < g_slotCount; ++i)
        ids.push_back(static_cast<uint64_t>(i));
    return ids;
}

}  // namespace

void ScriptedTransport::open()
{
    // Counted before the throw, so failed attempts are included.
    ++opens;
    if (throwOnOpen)
        throw IOException("scripted open failure");
    m_open = true;
}

void ScriptedTransport::setTimeout(int milliseconds)
{
    m_timeout = milliseconds;
    timeouts.push_back(milliseconds);
}

int ScriptedTransport::write(const uint8_t* data, uint32_t length)
{
    if (throwOnWrite)
        throw IOException("scripted write failure");
    std::string bytes(reinterpret_cast<const char*>(data), length);
    writes.push_back(bytes);
    zerv::Request request;
    // Partial parsing keeps the fields that decode even when required ones are missing.
    request.ParsePartialFromString(bytes);
    requests.push_back(request);
    // Without a responder the reply is an Answer with rv 0 and nothing else.
    m_pending = responder ? responder(request) : Answer();
    return static_cast<int>(length);
}

int ScriptedTransport::read(uint8_t* buffer, uint32_t length)
{
    if (throwOnRead)
        throw IOException("scripted read failure");
    // A short buffer takes only its length of the answer and the rest is dropped, since the answer
    // is cleared either way; a second read returns 0.
    size_t n = std::min<size_t>(length, m_pending.size());
    std::copy(m_pending.begin(), m_pending.begin() + static_cast<long>(n), buffer);
    m_pending.clear();
    return static_cast<int>(n);
}

std::vector<zerv::Request> ScriptedTransport::requestsFor(uint32_t function) const
{
    std::vector<zerv::Request> out;
    for (const auto& r : requests)
        if (r.function() == function)
            out.push_back(r);
    return out;
}

void UseScriptedSlots(int count)
{
    g_slotCount = count;
    CContext* context = CContext::GetInstance();
    context->SetSlotEnumerator(EnumerateScripted);
    context->SetTransportFactory(CreateScripted);
}

std::vector<ScriptedTransport*>& ScriptedTransports()
{
    static std::vector<ScriptedTransport*> transports;
    return transports;
}

void ForgetResponders()
{
    // Later writes then fall back to the default answer.
    for (ScriptedTransport* transport : ScriptedTransports())
        transport->responder = nullptr;
}

std::string Answer(const std::function<void(zerv::Response&)>& fill)
{
    zerv::Response response;
    // rv starts at 0, so fill only sets what differs from success.
    response.set_rv(0);
    if (fill)
        fill(response);
    return response.SerializePartialAsString();
}

}  // namespace zerv_test
