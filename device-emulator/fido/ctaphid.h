#pragma once
// The authenticator's side of CTAPHID: 64-byte reports in, 64-byte reports
// out. Messages are assembled from an initialisation packet and continuation
// packets and answered on the channel they came on; INIT allocates channels.

#include "authenticator.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace fido {

class CtapHidDevice {
public:
    using Report = std::array<uint8_t, 64>;
    explicit CtapHidDevice(std::shared_ptr<Authenticator> authenticator);

    // One output report of the host; its answer, when complete, is queued.
    void Write(const Report& report);
    // The next input report; false when none is waiting.
    bool Read(Report& report);

private:
    void Dispatch(uint32_t cid, uint8_t command, const std::string& payload);
    void Send(uint32_t cid, uint8_t command, const std::string& payload);
    void Error(uint32_t cid, uint8_t code);

    std::shared_ptr<Authenticator> m_authenticator;
    std::deque<Report> m_out;
    uint32_t m_nextCid = 1;
    // The message being assembled.
    bool m_busy = false;
    uint32_t m_cid = 0;
    uint8_t m_command = 0, m_sequence = 0;
    size_t m_length = 0;
    std::string m_payload;
};

}  // namespace fido
