#pragma once
// Encrypted PKCS#8 key files that claim another key derivation iteration
// count than the one they were made with: openssl writes the file with a
// count it can run, the test rewrites the count in the DER (re-encoding the
// lengths of the elements around it) and writes the PEM again. No key is
// ever derived with the claimed count.

#include "test_world.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace zerv_key_file_patch {

// One DER element; a constructed one holds its children.
struct Element {
    unsigned char tag = 0;
    std::string content;
    std::vector<Element> children;
    bool Constructed() const { return (tag & 0x20) != 0; }
};

inline std::vector<Element> ParseElements(const std::string& der)
{
    std::vector<Element> elements;
    size_t at = 0;
    while (at < der.size()) {
        if (der.size() - at < 2)
            throw std::runtime_error("truncated DER");
        Element e;
        e.tag = static_cast<unsigned char>(der[at++]);
        size_t length = static_cast<unsigned char>(der[at++]);
        if (length & 0x80) {
            size_t bytes = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < bytes && at < der.size(); ++i)
                length = (length << 8) | static_cast<unsigned char>(der[at++]);
        }
        if (der.size() - at < length)
            throw std::runtime_error("truncated DER");
        e.content = der.substr(at, length);
        at += length;
        if (e.Constructed())
            e.children = ParseElements(e.content);
        elements.push_back(std::move(e));
    }
    return elements;
}

inline std::string EncodeLength(size_t length)
{
    if (length < 0x80)
        return std::string(1, static_cast<char>(length));
    std::string bytes;
    for (; length != 0; length >>= 8)
        bytes.insert(bytes.begin(), static_cast<char>(length & 0xFF));
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

inline std::string Serialize(const std::vector<Element>& elements)
{
    std::string der;
    for (const Element& e : elements) {
        std::string content = e.Constructed() ? Serialize(e.children) : e.content;
        der += std::string(1, static_cast<char>(e.tag)) + EncodeLength(content.size()) + content;
    }
    return der;
}

// The minimal DER content of a non-negative INTEGER.
inline std::string IntegerContent(uint64_t value)
{
    std::string bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    if (static_cast<unsigned char>(bytes[0]) & 0x80)
        bytes.insert(bytes.begin(), '\0');
    return bytes;
}

// Every INTEGER of the constructed elements whose content is from gets to.
inline int ReplaceIntegers(std::vector<Element>& elements, const std::string& from, const std::string& to)
{
    int replaced = 0;
    for (Element& e : elements) {
        if (e.Constructed())
            replaced += ReplaceIntegers(e.children, from, to);
        else if (e.tag == 0x02 && e.content == from) {
            e.content = to;
            ++replaced;
        }
    }
    return replaced;
}

// Rewrites the encrypted PEM key at path (made with -iter made) so that its
// key derivation claims the INTEGER content claimed; false when the count was
// not found exactly once.
inline bool ClaimIterations(const std::string& path, uint64_t made, const std::string& claimed)
{
    const std::string der = path + ".der";
    zerv_test::CommandResult r = zerv_test::RunShell("openssl base64 -d -in " + zerv_test::ShellQuoted(path) +
                                                     " -out " + zerv_test::ShellQuoted(der));
    if (r.status != 0)
        return false;
    std::vector<Element> elements = ParseElements(zerv_test::ReadFile(der));
    if (ReplaceIntegers(elements, IntegerContent(made), claimed) != 1)
        return false;
    {
        std::string patched = Serialize(elements);
        FILE* out = std::fopen(der.c_str(), "wb");
        if (out == nullptr)
            return false;
        std::fwrite(patched.data(), 1, patched.size(), out);
        std::fclose(out);
    }
    r = zerv_test::RunShell("openssl base64 -in " + zerv_test::ShellQuoted(der));
    if (r.status != 0)
        return false;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    std::string pem = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + r.output + "-----END ENCRYPTED PRIVATE KEY-----\n";
    std::fwrite(pem.data(), 1, pem.size(), out);
    std::fclose(out);
    return true;
}

inline bool ClaimIterations(const std::string& path, uint64_t made, uint64_t claimed)
{
    return ClaimIterations(path, made, IntegerContent(claimed));
}

}  // namespace zerv_key_file_patch
