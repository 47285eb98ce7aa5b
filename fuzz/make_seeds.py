#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a well-formed case of what its target reads (see the comment at
the top of each target), so the fuzzers start from the paths a real device
takes. Run again after changing a target's input layout."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def uint(tag, n):
    return varint(tag << 3) + varint(n)


def blob(tag, data):
    return varint(tag << 3 | 2) + varint(len(data)) + data


def attribute(type_, size=None, content=None, ulong=None, boolean=None):
    m = uint(1, type_)
    if size is not None:
        m += uint(2, size)
    if content is not None:
        m += blob(3, content)
    if ulong is not None:
        m += uint(4, ulong)
    if boolean is not None:
        m += uint(5, 1 if boolean else 0)
    return m


def response(rv=0, handle=None, data=None, out_len=None, handle2=None, attributes=(), session_info=None,
             token_info=None, config=None):
    m = uint(1, rv)
    if handle is not None:
        m += uint(2, handle)
    if data is not None:
        m += blob(3, data)
    if out_len is not None:
        m += uint(4, out_len)
    if handle2 is not None:
        m += uint(5, handle2)
    for a in attributes:
        m += blob(6, a)
    if session_info is not None:
        m += blob(7, session_info)
    if token_info is not None:
        m += blob(8, token_info)
    if config is not None:
        m += blob(9, config)
    return m


def token_info(label=b"zerv token".ljust(32), serial=b"0000000000AB"):
    m = blob(1, label) + blob(2, b"Ostrane".ljust(32)) + blob(3, b"Zerv HSM".ljust(16)) + blob(4, serial)
    for tag in range(5, 20):
        m += uint(tag, tag * 3)
    return m + blob(20, b"2024010112000000")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- responses_fuzzer: call byte, 16 shape bytes, then answers ------------------
CALLS = ["token_info", "session_info", "open_session", "mechanism_list", "mechanism_info",
         "get_attribute_value", "find_objects", "sign", "sign_final", "encrypt", "decrypt", "encrypt_update",
         "decrypt_update", "encrypt_final", "decrypt_final", "digest", "digest_final", "verify",
         "generate_random", "generate_key_pair", "generate_key", "create_object", "copy_object", "wrap_key",
         "unwrap_key", "derive_key", "get_object_size", "token_config", "backup", "restore", "read_log",
         "has_bitcoin_key", "bitcoin_pub", "sign_bitcoin_hash", "login", "sign_init", "close_session"]


def case(call, shape, *answers):
    body = bytes([CALLS.index(call)]) + bytes(shape).ljust(16, b"\0")[:16]
    for a in answers:
        body += struct.pack("<H", len(a)) + a
    write("responses_fuzzer", call + "-" + str(len(answers)) + "-" + str(sum(map(len, answers))), body)


# Output buffer of index 11 (256 bytes) and inputs of index 8 (64 bytes).
case("token_info", [], response(token_info=token_info()))
case("token_info", [], response(token_info=token_info(label=b"x" * 33)))
case("session_info", [], response(session_info=uint(1, 3) + uint(2, 6) + uint(3, 0)))
case("open_session", [], response(handle=9))
case("get_attribute_value", [4, 0x30, 0x41, 0xC3, 0x08],
     response(attributes=[attribute(0, ulong=3), attribute(1, boolean=True), attribute(3, 5, b"label"),
                          attribute(0x11, 0xFFFFFFFF)]))
case("get_attribute_value", [3, 0x14, 0x23, 0xF8],
     response(rv=0x150, attributes=[attribute(3, 300, b"l" * 300), attribute(0x120, 256, b"\x01" * 256),
                                    attribute(0x100, ulong=0)]))
case("get_attribute_value", [2, 0x03, 0x08],
     response(attributes=[attribute(3, 12), attribute(0x120, 256)]))
case("get_attribute_value", [1, 0xE3],
     response(attributes=[attribute(3, 1, b"a") for _ in range(41)]))
case("find_objects", [9], response(data=struct.pack("<5I", 1, 2, 3, 4, 5)))
case("sign", [8, 11], response(data=b"\x5A" * 256))
case("sign", [8, 0], response(out_len=256))
case("sign", [8, 3], response(rv=0x150, out_len=256))
case("sign_final", [11], response(data=b"\x11" * 64))
case("encrypt", [8, 11], response(data=b"\x22" * 256))
case("decrypt", [11, 8], response(data=b"\x33" * 60))
case("digest", [8, 6], response(data=b"\x44" * 32))
case("generate_random", [11], response(data=b"\x55" * 256))
case("generate_key_pair", [2, 0x08, 0xC3, 0, 0, 0, 0, 2, 0x01, 0x07], response(handle=21, handle2=22))
case("generate_key", [1, 0x0D], response(handle=23))
case("create_object", [2, 0x50, 0xF4], response(handle=24))
case("wrap_key", [11], response(data=b"\x66" * 40))
case("derive_key", [1, 0x0D], response(handle=25))
case("get_object_size", [], response(out_len=1234))
case("token_config", [], response(config=uint(1, 5) + uint(2, 3) + uint(3, 60) + uint(4, 1)))
case("backup", [12], response(rv=0x90, handle=1, data=b"\xB0" * 500), response(rv=0x90, handle=2, data=b"\xB1" * 500),
     response(data=b"\xB2" * 24))
case("restore", [100], response(rv=0x90), response(rv=0x90), response(rv=0))
case("read_log", [12], response(data=b"log entry\n" * 20))
case("read_log", [0], response(rv=0x150, out_len=4000))
case("has_bitcoin_key", [], response(), response(data=struct.pack("<I", 77)), response())
case("bitcoin_pub", [9, 3], response(data=b"\x04" + b"\x77" * 64))
case("sign_bitcoin_hash", [9], response(data=b"\x30" + b"\x88" * 70))
case("login", [], response(rv=0xA0))
case("close_session", [], response())

# --- HID readers: 4 read lengths, then reports (length byte + bytes) -----------
def reports(*rs):
    return b"".join(bytes([len(r)]) + r for r in rs)


def plain_message(message, size=64):
    out = [bytes([2, 0]) + struct.pack("<I", len(message))[:3] + message[:size - 5]]
    rest = message[size - 5:]
    while rest:
        out.append(bytes([2, 1]) + rest[:size - 2])
        rest = rest[size - 2:]
    return [r.ljust(size, b"\0") for r in out]


msg = response(data=b"\x42" * 150)
write("hid_plain_fuzzer", "message", bytes([6, 6, 6, 6]) + reports(*plain_message(msg)))
write("hid_plain_fuzzer", "short-reads", bytes([1, 2, 5, 6]) + reports(*plain_message(msg)))
write("hid_plain_fuzzer", "timeout-midway", bytes([6, 6, 6, 6]) + reports(plain_message(msg)[0], b""))


def channel_message(message, channel=0x01020304, command=0xC0):
    cid = struct.pack(">I", channel)
    out = [cid + bytes([command]) + struct.pack(">H", len(message)) + message[:57]]
    rest, seq = message[57:], 0
    while rest:
        out.append(cid + bytes([seq]) + rest[:59])
        rest, seq = rest[59:], seq + 1
    return [r.ljust(64, b"\xEE") for r in out]


frames = channel_message(msg)
write("hid_channel_fuzzer", "message", bytes([6, 6, 6, 6]) + reports(*frames))
write("hid_channel_fuzzer", "other-channel", bytes([6, 6, 6, 6]) +
      reports(frames[0], channel_message(msg, 0x0A0B0C0D)[1], *frames[1:]))
write("hid_channel_fuzzer", "error-frame", bytes([6, 6, 6, 6]) +
      reports(struct.pack(">I", 0x01020304) + bytes([0xBF, 0, 1, 6]).ljust(60, b"\xEE")))
write("hid_channel_fuzzer", "short-buffer", bytes([2, 6, 6, 6]) + reports(*frames))
write("hid_channel_fuzzer", "bad-sequence", bytes([6, 6, 6, 6]) + reports(frames[0], frames[2]))

# --- HID sequences: one action byte per request (now, late, drop, cut, split;
# the high bits: how many reads later a late part arrives) -------------------------
sequences = {
    "on-time": bytes([0] * 6),
    "late-then-on-time": bytes([1, 0, 0, 0x19, 0, 0]),
    "dropped": bytes([2, 0, 2, 2, 0]),
    "cut": bytes([3, 0, 0x13, 0, 0]),
    "split": bytes([4, 0, 4, 4, 0]),
    "mixed": bytes([0, 1, 0x09, 3, 4, 2, 0x21, 0, 0]),
}
for target in ("hid_plain_sequence_fuzzer", "hid_channel_sequence_fuzzer"):
    for name, data in sequences.items():
        write(target, name, data)

# --- TLS transport: per request one action byte (low 3 bits: now, late, dropped,
# split, too long, close, answer then close, raw; the high bits: how many steps
# later a late part arrives), a raw answer followed by its length and bytes ---
raw = b"\x16\x03\x03\x40\x00" + b"\x17" * 8
tls_sequences = {
    "record": bytes([0] * 4),
    "late": bytes([0, 1, 0x09, 0]),
    "dropped": bytes([2, 0]),
    "split": bytes([3, 0, 0x0b, 0, 0x13, 0]),
    "too-long": bytes([4, 0, 4, 0]),
    "close": bytes([5, 0]),
    "answer-then-close": bytes([6, 0x0e, 0, 0x16, 0]),
    "raw": bytes([7, len(raw)]) + raw + bytes([0]),
}
for name, data in tls_sequences.items():
    write("tls_fuzzer", name, data)

# --- configuration file: where byte, then the file -------------------------------
configs = {
    "full": b'{"logging": {"enabled": true, "loglevel": 20.9, "logfile": "provider.log", "logconsole": false},'
            b' "transport": {"vid": 1155, "pid": 41644, "usagePage": 65280}, "timeout": 500, "keytimeout": 9000}',
    "daemon": b'{"transport": {"address": "localhost", "port": 9000, "cacertbundle": "ca.pem"}}',
    "daemon-no-bundle": b'{"transport": {"address": "localhost", "port": 9000}}',
    "disabled": b'{"logging": {"enabled": false, "loglevel": 10}}',
    "wrong-types": b'{"logging": {"enabled": "yes", "loglevel": "10"}, "transport": {"vid": "1", "port": "9000"}}',
    "array": b'[1, 2, 3]',
    "null": b'null',
    "trailing": b'{"timeout": 1} {"timeout": 2}',
    "big-numbers": b'{"timeout": 1e300, "keytimeout": -99999999999999999999, "transport": {"vid": 18446744073709551615}}',
}
for i, (name, text) in enumerate(sorted(configs.items())):
    write("config_fuzzer", name, bytes([i % 3 if name != "full" else 0]) + text)
