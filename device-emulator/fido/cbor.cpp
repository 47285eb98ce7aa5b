/*
 * Turns Cbor trees into CTAP2 message bytes and back. Encode writes each item depth-first: first a
 * head holding its major type and its length or value in the shortest form, then its contents.
 * Decode has a Reader rebuild the tree recursively, one item per Item call, advancing its position
 * through the input.
 */
#include "cbor.h"

namespace fido {

namespace {

// The major type fills the top three bits. A value below 24 fits in the low five bits; larger ones
// take info 24, 25, 26 or 27, followed by 1, 2, 4 or 8 big-endian bytes. Example: major 2 with
// length 300 gives 0x59 0x01 0x2C.
void Head(std::string& out, int major, uint64_t value)
{
    uint8_t m = static_cast<uint8_t>(major << 5);
    if (value < 24) {
        out.push_back(static_cast<char>(m | value));
        return;
    }
    int bytes = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
    out.push_back(static_cast<char>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

void EncodeTo(std::string& out, const Cbor& v)
{
    switch (v.type) {
    case Cbor::Int:
        // Negative numbers go under major 1 as -1 - n, so -1 is written 0x20 and -7 is written
        // 0x26.
        if (v.integer >= 0)
            Head(out, 0, static_cast<uint64_t>(v.integer));
        else
            Head(out, 1, static_cast<uint64_t>(-1 - v.integer));
        break;
    case Cbor::Bytes:
        Head(out, 2, v.string.size());
        out += v.string;
        break;
    case Cbor::Text:
        Head(out, 3, v.string.size());
        out += v.string;
        break;
    case Cbor::Array:
        Head(out, 4, v.items.size());
        for (const Cbor& item : v.items)
            EncodeTo(out, item);
        break;
    case Cbor::Map:
        // Entries are written in the order they were added. Nothing here sorts keys, so the order
        // of Add calls is the order on the wire.
        Head(out, 5, v.entries.size());
        for (const auto& entry : v.entries) {
            EncodeTo(out, entry.first);
            EncodeTo(out, entry.second);
        }
        break;
    case Cbor::Bool: out.push_back(static_cast<char>(v.integer ? 0xF5 : 0xF4)); break;
    case Cbor::Null: out.push_back(static_cast<char>(0xF6)); break;
    }
}

struct Reader {
    const std::string& bytes;
    size_t at = 0;

    bool Byte(uint8_t& b)
    {
        if (at >= bytes.size())
            return false;
        b = static_cast<uint8_t>(bytes[at++]);
        return true;
    }

    bool Item(Cbor& out, int depth)
    {
        uint8_t initial;
        if (depth > 16 || !Byte(initial))
            return false;
        int major = initial >> 5, info = initial & 0x1F;
        uint64_t value = 0;
        if (info < 24) {
            value = static_cast<uint64_t>(info);
        } else if (info <= 27) {
            // Info 24 to 27 means 1, 2, 4 or 8 argument bytes follow, big-endian. For example,
            // 0x19 0x01 0x00 is info 25, two bytes, value 256.
            int n = 1 << (info - 24);
            for (int i = 0; i < n; ++i) {
                uint8_t b;
                if (!Byte(b))
                    return false;
                value = value << 8 | b;
            }
        } else {
            return false;  // indefinite lengths are not used by CTAP2
        }
        switch (major) {
        case 0:
        case 1:
            // int64_t can't hold more than INT64_MAX. For major 1 the same bound keeps -1 - value
            // at INT64_MIN or above, without overflow.
            if (value > INT64_MAX)
                return false;
            out = Cbor::Number(major == 0 ? static_cast<int64_t>(value) : -1 - static_cast<int64_t>(value));
            return true;
        case 2:
        case 3:
            // The length is compared with the bytes left rather than added to at, so a huge
            // declared length cannot wrap the sum.
            if (value > bytes.size() - at)
                return false;
            out = major == 2 ? Cbor::ByteString(bytes.substr(at, value)) : Cbor::TextString(bytes.substr(at, value));
            at += value;
            return true;
        case 4:
            out = Cbor::NewArray();
            if (value > bytes.size() - at)
                return false;  // each item takes a byte at least
            for (uint64_t i = 0; i < value; ++i) {
                out.items.emplace_back();
                if (!Item(out.items.back(), depth + 1))
                    return false;
            }
            return true;
        case 5:
            out = Cbor::NewMap();
            // Every entry needs at least one byte for its key and one for its value, hence half
            // the bytes left.
            if (value > (bytes.size() - at) / 2)
                return false;
            for (uint64_t i = 0; i < value; ++i) {
                Cbor key, item;
                if (!Item(key, depth + 1) || !Item(item, depth + 1))
                    return false;
                // Duplicate keys are kept in order, and Find returns the first of them.
                out.Add(std::move(key), std::move(item));
            }
            return true;
        case 7:
            if (info == 20 || info == 21) {
                out = Cbor::Boolean(info == 21);
                return true;
            }
            if (info == 22) {
                out = Cbor();
                return true;
            }
            return false;
        default: return false;  // tags are not used by CTAP2
        }
    }
};

}  // namespace

const Cbor* Cbor::Find(int64_t key) const
{
    for (const auto& entry : entries)
        if (entry.first.type == Int && entry.first.integer == key)
            return &entry.second;
    return nullptr;
}

std::string Encode(const Cbor& value)
{
    std::string out;
    EncodeTo(out, value);
    return out;
}

bool Decode(const std::string& bytes, Cbor& out)
{
    Reader reader{bytes};
    return reader.Item(out, 0) && reader.at == bytes.size();
}

}  // namespace fido
