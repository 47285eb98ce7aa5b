#pragma once
// The small part of CBOR that CTAP2 messages use: unsigned and negative
// integers, byte and text strings, arrays, maps, booleans and null, with
// definite lengths only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fido {

struct Cbor {
    enum Type { Int, Bytes, Text, Array, Map, Bool, Null } type = Null;
    int64_t integer = 0;  // Int; Bool: 0 or 1
    std::string string;   // Bytes, Text
    std::vector<Cbor> items;
    std::vector<std::pair<Cbor, Cbor>> entries;

    static Cbor Number(int64_t v)
    {
        Cbor c;
        c.type = Int;
        c.integer = v;
        return c;
    }
    static Cbor ByteString(std::string v)
    {
        Cbor c;
        c.type = Bytes;
        c.string = std::move(v);
        return c;
    }
    static Cbor TextString(std::string v)
    {
        Cbor c;
        c.type = Text;
        c.string = std::move(v);
        return c;
    }
    static Cbor Boolean(bool v)
    {
        Cbor c;
        c.type = Bool;
        c.integer = v;
        return c;
    }
    static Cbor NewArray()
    {
        Cbor c;
        c.type = Array;
        return c;
    }
    static Cbor NewMap()
    {
        Cbor c;
        c.type = Map;
        return c;
    }

    Cbor& Add(Cbor key, Cbor value)
    {
        entries.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    // The value of an integer key of a map; nullptr when absent.
    const Cbor* Find(int64_t key) const;
};

std::string Encode(const Cbor& value);
// False when the bytes are not one whole CBOR item of the kinds above, or
// nest deeper than 16 levels.
bool Decode(const std::string& bytes, Cbor& out);

}  // namespace fido
