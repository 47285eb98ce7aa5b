// USB HID front: the device's side of the plain framing and of the
// channel framing, reached by the hidapi shim over a Unix socket.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "device.h"
#include "faults.h"
#include "fronts.h"
#include "hid_link.h"
#include "trace.h"
#include "zerv/link_framing.h"

namespace emu {

namespace {

using hid_channel::kFrameSize;

using hid_channel::kBroadcast;
using hid_channel::kCmdError;
using hid_channel::kCmdInit;
using hid_channel::kCmdMessage;
using hid_channel::kCmdPing;
using hid_channel::kCommandBit;
using hid_channel::kContHeader;
using hid_channel::kContPayload;
using hid_channel::kFill;
using hid_channel::kInitHeader;
using hid_channel::kInitNonceSize;
using hid_channel::kInitPayload;
// Codes sent as the one payload byte of a kCmdError frame (SendError).
constexpr uint8_t kErrInvalidCmd = 0x01;
constexpr uint8_t kErrInvalidLen = 0x03;
constexpr uint8_t kErrInvalidSeq = 0x04;
constexpr uint8_t kErrInvalidChannel = 0x0B;

// Channel ids handed out for INIT on the broadcast channel; one atomic counter for all
// connections, so concurrent links draw distinct values.
std::atomic<uint32_t> g_nextChannel{1};

// One per accepted shim connection, run on that connection's own thread by AcceptConnections; its
// members are touched only from Run and the calls it makes.
class Connection {
public:
    // One link from the shim is one application (hid_open to hid_close, or
    // until its process exits): its sessions and login end with it.
    Connection(const Context& ctx, int fd, bool channel)
        : m_ctx(ctx), m_fd(fd), m_channel(channel), m_client(ctx.device->NewClient())
    {
    }

    // Handles every whole frame already buffered before reading again, so several frames that
    // arrive in one read are all served; frames of other types are skipped.
    void Run()
    {
        hidlink::FrameReader reader;
        for (;;) {
            char type;
            std::vector<uint8_t> payload;
            while (reader.Take(type, payload)) {
                if (type == hidlink::kQuery)
                    SendInfo();
                else if (type == hidlink::kOutput)
                    OnReport(payload);
                if (m_closed)
                    break;
            }
            // Ends when a write has failed or the shim's side closes or errors, then tells the
            // device that this client is gone and closes the socket.
            if (m_closed || !reader.Fill(m_fd))
                break;
        }
        m_ctx.device->Disconnect(m_client);
        ::close(m_fd);
    }

private:
    void SendInfo()
    {
        const Identity& id = m_ctx.device->identity();
        std::string info = "vid=" + std::to_string(id.vid) + "\npid=" + std::to_string(id.pid) +
                           "\nmanufacturer=" + id.manufacturer + "\nproduct=" + id.product + "\nserial=" + id.serial +
                           "\nusage_page=" + std::to_string(id.usagePage) + "\nrelease=" + std::to_string(id.release) +
                           "\ninterface=0\nframing=" + (m_channel ? "channel" : "plain") + "\n";
        hidlink::SendFrame(m_fd, hidlink::kInfo, reinterpret_cast<const uint8_t*>(info.data()), info.size());
    }

    void SendInput(const uint8_t* data, size_t size)
    {
        // A failed write marks the link closed; Run and both send loops check m_closed and stop.
        if (!hidlink::SendFrame(m_fd, hidlink::kInput, data, size))
            m_closed = true;
    }

    // Runs a complete message and answers it; returns false when the
    // connection is to be closed.
    bool Answer(const Bytes& request, const std::function<void(const Bytes&)>& send)
    {
        Outcome out = Process(*m_ctx.device, *m_ctx.faults, *m_ctx.trace, m_client, request);
        // With Close nothing is sent; Run sees m_closed and ends the link.
        if (out.close) {
            m_closed = true;
            return false;
        }
        if (out.send)
            send(out.bytes);
        // The second half of a split answer goes out only when writing the first did not fail.
        if (out.send && !out.extra.empty() && !m_closed)
            send(out.extra);
        // `written` is false when a write failed, so a late answer is traced as lost.
        Delivered(*m_ctx.trace, out, !m_closed);
        return true;
    }

    void OnReport(const std::vector<uint8_t>& report)
    {
        if (report.empty())
            return;
        std::vector<uint8_t> r = report;
        // Padding short reports lets the framing code read fixed offsets without running past the
        // end; a longer report is cut to kSize.
        r.resize(hid_report::kSize, 0);
        if (m_channel)
            OnChannelReport(r);
        else
            OnPlainReport(r);
    }

    // --- plain framing: report id 1 out, report id 2 in ---------------------------------
    void OnPlainReport(const std::vector<uint8_t>& r)
    {
        if (r[0] != hid_plain::kOut)
            return;  // e.g. the channel probe (report id 0): a plain device ignores it
        // A first report starts a new message and drops any message still being gathered.
        if (r[1] == hid_plain::kFirst) {
            m_total = hid_plain::GetLength(r.data());
            // Only the declared length is taken, so the zero padding of a short message is left
            // out.
            size_t n = std::min<size_t>(m_total, r.size() - hid_plain::kFirstHeader);
            m_message.assign(r.begin() + hid_plain::kFirstHeader, r.begin() + hid_plain::kFirstHeader + n);
            m_inMessage = true;
        } else if (r[1] == hid_plain::kNext && m_inMessage) {
            // Capped at the bytes still missing, so padding in the last report is not appended.
            size_t n = std::min<size_t>(m_total - m_message.size(), r.size() - hid_plain::kNextHeader);
            m_message.insert(m_message.end(), r.begin() + hid_plain::kNextHeader,
                             r.begin() + hid_plain::kNextHeader + n);
        } else {
            return;
        }
        // A declared length of 0 completes on the first report and is answered as an empty
        // request.
        if (m_message.size() < m_total)
            return;
        m_inMessage = false;
        Bytes request = m_message;
        Answer(request, [this](const Bytes& msg) { SendPlain(msg); });
    }

    void SendPlain(const Bytes& msg)
    {
        size_t off = 0;
        bool first = true;
        // do-while, so an empty answer still goes out as one report that carries length 0.
        do {
            uint8_t rep[hid_report::kSize] = {0};
            rep[0] = hid_plain::kIn;
            rep[1] = first ? hid_plain::kFirst : hid_plain::kNext;
            size_t header = hid_plain::kNextHeader;
            if (first) {
                // Only the first report carries the total length; later ones have the shorter
                // header.
                hid_plain::PutLength(rep, static_cast<uint32_t>(msg.size()));
                header = hid_plain::kFirstHeader;
            }
            size_t n = std::min(msg.size() - off, sizeof(rep) - header);
            std::copy(msg.begin() + off, msg.begin() + off + n, rep + header);
            off += n;
            first = false;
            // Every report goes out at full size, padded with zeros.
            SendInput(rep, sizeof(rep));
        } while (off < msg.size() && !m_closed);
    }

    // --- channel framing: report id 0, 64-byte frames ------------------------------------
    struct Partial {
        uint8_t cmd = 0;
        size_t total = 0;
        Bytes data;
        int nextSeq = 0;
    };

    void OnChannelReport(const std::vector<uint8_t>& r)
    {
        if (r[0] != 0)
            return;
        const uint8_t* f = r.data() + 1;
        uint32_t cid = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
        // The command bit marks an initial frame, which starts a message; without it, byte 4 is
        // the sequence number of a continuation frame.
        if (f[4] & kCommandBit) {
            uint8_t cmd = f[4];
            size_t len = size_t(f[5]) << 8 | f[6];
            if (cmd == kCmdInit) {
                // INIT must carry exactly the nonce; any other length is refused.
                if (len != kInitNonceSize) {
                    SendError(cid, kErrInvalidLen);
                    return;
                }
                // INIT on a channel drops any half-received message there.
                m_partial.erase(cid);
                // INIT on the broadcast channel gets a new id; INIT on any other id opens that
                // same id.
                uint32_t granted = cid == kBroadcast ? g_nextChannel++ : cid;
                // The reply echoes the nonce, then gives the granted id big-endian, then the
                // version bytes.
                Bytes payload(f + kInitHeader, f + kInitHeader + kInitNonceSize);
                for (int i = 3; i >= 0; --i)
                    payload.push_back(static_cast<uint8_t>(granted >> (8 * i)));
                const Identity& id = m_ctx.device->identity();
                payload.push_back(2);  // protocol version
                payload.push_back(static_cast<uint8_t>(id.firmwareMajor));
                payload.push_back(static_cast<uint8_t>(id.firmwareMinor));
                payload.push_back(0);  // build
                payload.push_back(0);  // capabilities
                m_channels[granted] = true;
                // The reply goes on the channel the INIT came on, so a broadcast request is
                // answered on broadcast.
                SendFrames(cid, kCmdInit, payload);
                return;
            }
            // Other commands need a channel that INIT opened on this same connection.
            if (cid == kBroadcast || !m_channels.count(cid)) {
                SendError(cid, kErrInvalidChannel);
                return;
            }
            if (cmd != kCmdMessage && cmd != kCmdPing) {
                SendError(cid, kErrInvalidCmd);
                return;
            }
            if (len > hid_channel::kMaxPayload) {
                SendError(cid, kErrInvalidLen);
                return;
            }
            // A new initial frame replaces any message still in progress on that channel.
            Partial p;
            p.cmd = cmd;
            p.total = len;
            // Takes at most kInitPayload bytes now; continuation frames bring the rest.
            p.data.assign(f + kInitHeader, f + kInitHeader + std::min<size_t>(len, kInitPayload));
            m_partial[cid] = p;
        } else {
            auto it = m_partial.find(cid);
            if (it == m_partial.end())
                return;
            Partial& p = it->second;
            // A continuation out of order drops the message and reports the sequence error.
            if (f[4] != p.nextSeq) {
                m_partial.erase(it);
                SendError(cid, kErrInvalidSeq);
                return;
            }
            ++p.nextSeq;
            // Capped at the bytes still missing, so the last frame's fill bytes are left out.
            size_t n = std::min<size_t>(p.total - p.data.size(), kContPayload);
            p.data.insert(p.data.end(), f + kContHeader, f + kContHeader + n);
        }
        // Both branches meet here, so a message that fits in its initial frame completes at once.
        auto it = m_partial.find(cid);
        if (it == m_partial.end() || it->second.data.size() < it->second.total)
            return;
        Partial done = it->second;
        m_partial.erase(it);
        // A ping is echoed unchanged, without Process, faults or trace.
        if (done.cmd == kCmdPing) {
            SendFrames(cid, kCmdPing, done.data);
            return;
        }
        Answer(done.data, [this, cid](const Bytes& msg) { SendFrames(cid, kCmdMessage, msg); });
    }

    void SendError(uint32_t cid, uint8_t code) { SendFrames(cid, kCmdError, Bytes{code}); }

    void SendFrames(uint32_t cid, uint8_t cmd, const Bytes& msg)
    {
        uint8_t frame[kFrameSize];
        // Refills the whole frame each time, so the last frame's tail holds kFill and no bytes
        // from the frame before.
        auto header = [&](uint8_t b4) {
            std::fill(frame, frame + kFrameSize, kFill);
            frame[0] = static_cast<uint8_t>(cid >> 24);
            frame[1] = static_cast<uint8_t>(cid >> 16);
            frame[2] = static_cast<uint8_t>(cid >> 8);
            frame[3] = static_cast<uint8_t>(cid);
            frame[4] = b4;
        };
        header(cmd);
        // The initial frame carries the total length, big-endian.
        frame[5] = static_cast<uint8_t>(msg.size() >> 8);
        frame[6] = static_cast<uint8_t>(msg.size());
        size_t off = std::min<size_t>(msg.size(), kInitPayload);
        std::copy(msg.begin(), msg.begin() + off, frame + kInitHeader);
        SendInput(frame, kFrameSize);
        // Sequence numbers wrap modulo kSequences; the loop stops once a write fails.
        for (uint8_t seq = 0; off < msg.size() && !m_closed; ++seq) {
            header(static_cast<uint8_t>(seq % hid_channel::kSequences));
            size_t n = std::min<size_t>(msg.size() - off, kContPayload);
            std::copy(msg.begin() + off, msg.begin() + off + n, frame + kContHeader);
            off += n;
            SendInput(frame, kFrameSize);
        }
    }

    Context m_ctx;
    int m_fd;
    bool m_channel;
    ClientId m_client;
    bool m_closed = false;
    // plain framing
    bool m_inMessage = false;
    // Declared length of the plain message being gathered.
    uint32_t m_total = 0;
    Bytes m_message;
    // channel framing
    std::map<uint32_t, bool> m_channels;
    // The half-received message on each channel, keyed by channel id.
    std::map<uint32_t, Partial> m_partial;
};

}  // namespace

// Returns once the socket listens; each connection is served on its own thread with its own
// Connection and device client.
bool StartHidFront(const Context& ctx, const std::string& socketPath, bool channel, std::string& error)
{
    int fd = ListenUnix(socketPath, error);
    if (fd < 0)
        return false;
    AcceptConnections(fd, [ctx, channel](int c) { Connection(ctx, c, channel).Run(); });
    return true;
}

}  // namespace emu
