// The object helpers on attribute values no real device sends on request:
// odd lengths, empty values, a length too large to allocate, and a search
// that matches more than fits. The function list answers from a table.

#include "crypto_utils.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// One object's attributes as the scripted device holds them; a length in
// `lengths` is reported instead of the value's own.
struct Scripted {
    std::map<CK_ATTRIBUTE_TYPE, std::string> values;
    std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> lengths;
    CK_ULONG matches = 0;  // objects a search finds
    int fetches = 0;       // C_GetAttributeValue calls with buffers
};
Scripted scripted;

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    bool fetch = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto value = scripted.values.find(templ[i].type);
        if (value == scripted.values.end())
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (templ[i].pValue == nullptr) {
            auto length = scripted.lengths.find(templ[i].type);
            templ[i].ulValueLen = length != scripted.lengths.end() ? length->second : value->second.size();
            continue;
        }
        fetch = true;
        if (templ[i].ulValueLen < value->second.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(templ[i].pValue, value->second.data(), value->second.size());
        templ[i].ulValueLen = value->second.size();
    }
    if (fetch)
        ++scripted.fetches;
    return CKR_OK;
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_OK; }
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handles, CK_ULONG capacity, CK_ULONG_PTR found)
{
    *found = std::min(capacity, scripted.matches);
    for (CK_ULONG i = 0; i < *found; ++i)
        handles[i] = i + 1;
    return CKR_OK;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

class ScriptedObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted = Scripted();
        m_list = {};
        m_list.C_GetAttributeValue = GetAttributeValue;
        m_list.C_FindObjectsInit = FindObjectsInit;
        m_list.C_FindObjects = FindObjects;
        m_list.C_FindObjectsFinal = FindObjectsFinal;
        pFunctionList = &m_list;
    }
    void TearDown() override { pFunctionList = nullptr; }
    CK_FUNCTION_LIST m_list;
    CCryptoUtils m_utils;
};

std::string Ulong(CK_ULONG value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

TEST_F(ScriptedObjects, KeyTypeValuesOfEveryLength)
{
    struct Case {
        const char* name;
        std::string value;
        CK_RV result;
        const char* typeName;
        const char* error;
    } cases[] = {
        {"platform CK_ULONG", Ulong(CKK_EC), CKR_OK, "EC", ""},
        {"32-bit value", std::string("\x1f\0\0\0", 4), CKR_OK, "AES", ""},
        {"one byte", "\x1f", CKR_OK, "AES", ""},
        {"unknown type", Ulong(0x2A), CKR_OK, "Unknown", ""},
        {"generic secret", Ulong(CKK_GENERIC_SECRET), CKR_OK, "Generic", ""},
        {"empty", "", CKR_DATA_INVALID, "", "Key type value invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted.values[CKA_KEY_TYPE] = c.value;
        std::string name, error;
        EXPECT_EQ(GetKeyTypeName(m_utils, error, 1, 1, name), c.result);
        EXPECT_EQ(name, c.typeName);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ScriptedObjects, IdsForDisplayAndLengthsOutOfBounds)
{
    // An ID that is not printable shows as "0x" and hex, so that it cannot
    // be taken for text, and the text shown, typed back, is its bytes.
    struct Case {
        std::string id, shown;
    } cases[] = {
        {"abc", "abc"},
        {std::string("a\0b", 3), "0x610062"},
        {"\xe9", "0xe9"},
        {"", ""},
        {"a b~", "a b~"},
        {"\x01", "0x01"},
        {"\x01\x02", "0x0102"},
        {"0102", "0102"},
        // A text that reads as other bytes is quoted: the text 0x01 and the
        // byte 01 never show alike, and the quotes nest.
        {"0x01", "\"0x01\""},
        {"0x0A", "\"0x0A\""},
        {"\"0x01\"", "\"\"0x01\"\""},
        {"\"abc\"", "\"abc\""},
        {std::string(20, '\xab'), "0xabababababababababababababababababababab"},
    };
    scripted.values[CKA_LABEL] = std::string("name\0tail", 9);
    for (const Case& c : cases) {
        scripted.values[CKA_ID] = c.id;
        std::string error, label, idText;
        EXPECT_EQ(m_utils.GetIdAndLabel(error, 1, 1, label, idText), CKR_OK);
        EXPECT_EQ(idText, c.shown);
        EXPECT_EQ(IdFromShownText(idText), c.id) << c.shown << " typed back";
        EXPECT_EQ(label, "name") << "text up to the first zero byte";
    }
    // Text never shown for other bytes stays its own bytes: printable bytes
    // show as themselves, and the hex is lower case in whole bytes.
    for (const char* text : {"0x41", "0x4142", "0X01", "0x1", "0xg1", "0x", "x01", "\"0x01", "\"\""})
        EXPECT_EQ(IdFromShownText(text), text);
    // Hex digits of either case are the bytes, as other tools print IDs.
    EXPECT_EQ(IdFromShownText("0x0A"), "\x0a");
    EXPECT_EQ(IdFromShownText("0x0aFf"), "\x0a\xff");

    // An empty value leaves the caller's vector; a length a device cannot
    // mean is refused before anything is allocated or fetched.
    scripted.values[CKA_VALUE] = "";
    std::vector<CK_BYTE> value{9};
    std::string error;
    EXPECT_EQ(m_utils.GetAttribute(error, 1, 1, CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, std::vector<CK_BYTE>{9});
    for (CK_ULONG huge : {kMaxAttributeSize + 1, static_cast<CK_ULONG>(CK_UNAVAILABLE_INFORMATION)}) {
        scripted.fetches = 0;
        scripted.lengths[CKA_VALUE] = huge;
        EXPECT_EQ(m_utils.GetAttribute(error, 1, 1, CKA_VALUE, value), CKR_FUNCTION_FAILED);
        EXPECT_EQ(scripted.fetches, 0);
        std::string label, idText;
        scripted.lengths[CKA_LABEL] = huge;
        EXPECT_EQ(m_utils.GetIdAndLabel(error, 1, 1, label, idText), CKR_FUNCTION_FAILED);
        scripted.lengths.erase(CKA_LABEL);
    }
    EXPECT_EQ(error, "") << "attribute reads set no error text";
}

TEST_F(ScriptedObjects, SearchesStopAtTheirCapacity)
{
    scripted.matches = 300;
    std::vector<CK_OBJECT_HANDLE> handles(256);
    CK_ULONG count = handles.size();
    EXPECT_EQ(m_utils.FindObjectsByClass(1, CKO_DATA, handles.data(), count), CKR_OK);
    EXPECT_EQ(count, 256u);
    scripted.values = {{CKA_ID, "i"}, {CKA_LABEL, "l"}, {CKA_KEY_TYPE, Ulong(CKK_RSA)}};
    std::vector<TokenObject> objects;
    std::string error;
    EXPECT_EQ(m_utils.ListObjectsInSession(error, 1, CKO_PRIVATE_KEY, objects), CKR_OK);
    EXPECT_EQ(objects.size(), kMaxListedObjects);
    // One object to act on, found by what the browser shows of it: none, one,
    // or several that show alike (every scripted object does), of which none is
    // taken; another label matches none of them.
    TokenObject shown;
    shown.objectClass = CKO_PRIVATE_KEY;
    shown.id = "i";
    shown.label = "l";
    shown.keyType = "RSA";
    for (CK_ULONG matches : {0ul, 1ul, 2ul, 5ul}) {
        scripted.matches = matches;
        for (const char* label : {"l", "other"}) {
            shown.label = label;
            CK_OBJECT_HANDLE object = 0;
            error.clear();
            bool found = matches == 1 && shown.label == "l";
            EXPECT_EQ(m_utils.FindObjectAsShown(error, 1, shown, object), found ? CKR_OK : CKR_FUNCTION_FAILED);
            EXPECT_EQ(error,
                      found ? ""
                      : matches <= 1 || shown.label != "l"
                          ? "Failed to find object"
                          : "More than one object has this class, key type, ID and label - nothing was changed.");
            EXPECT_EQ(object, found ? 1u : 0u);
        }
    }
}

TEST_F(ScriptedObjects, EcPublicKeysOfNamedCurvesOnly)
{
    // The uncompressed P-256 generator point, a valid public key.
    const std::string point =
        std::string("\x04\x41\x04", 3) +
        std::string(
            "\x6b\x17\xd1\xf2\xe1\x2c\x42\x47\xf8\xbc\xe6\xe5\x63\xa4\x40\xf2\x77\x03\x7d\x81\x2d\xeb\x33\xa0"
            "\xf4\xa1\x39\x45\xd8\x98\xc2\x96\x4f\xe3\x42\xe2\xfe\x1a\x7f\x9b\x8e\xe7\xeb\x4a\x7c\x0f\x9e\x16"
            "\x2b\xce\x33\x57\x6b\x31\x5e\xce\xcb\xb6\x40\x68\x37\xbf\x51\xf5",
            64);
    struct Case {
        const char* name;
        std::string params, point;
        CK_RV result;
    } cases[] = {
        {"secp256r1", std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10), point, CKR_OK},
        {"two bytes", "\x06\x00", point, CKR_FUNCTION_FAILED},
        {"unknown identifier", std::string("\x06\x03\x2b\x65\x6e", 5), point, CKR_FUNCTION_FAILED},
        {"Curve25519 by name",
         std::string("\x13\x0a"
                     "curve25519",
                     12),
         point, CKR_FUNCTION_FAILED},
        {"length byte too large", std::string("\x06\x09\x2a\x86\x48\xce\x3d\x03\x01\x07", 10), point,
         CKR_FUNCTION_FAILED},
        {"point not in an octet string", std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10), point.substr(2),
         CKR_FUNCTION_FAILED},
        {"point cut short", std::string("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10),
         point.substr(0, point.size() - 1), CKR_FUNCTION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted.values = {{CKA_EC_PARAMS, c.params}, {CKA_EC_POINT, c.point}};
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        std::string error;
        EXPECT_EQ(m_utils.LoadECPublicKey(error, 1, 1, pk), c.result);
        EXPECT_EQ(error, "");
        mbedtls_pk_free(&pk);
    }
}

TEST_F(ScriptedObjects, RsaPublicKeysAreChecked)
{
    const std::string odd(128, '\xff'), even = std::string(127, '\xff') + "\xfe", f4("\x01\x00\x01", 3);
    struct Case {
        const char* name;
        std::string modulus, exponent;
        CK_RV result;
        const char* error;
    } cases[] = {
        {"1024-bit modulus", odd, f4, CKR_OK, ""},
        {"no exponent: 65537", odd, "", CKR_OK, ""},
        {"even modulus", even, f4, CKR_FUNCTION_FAILED, "Failed to load public key."},
        {"no modulus", "", f4, CKR_FUNCTION_FAILED, "Failed to load public key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted.values = {{CKA_MODULUS, c.modulus}, {CKA_PUBLIC_EXPONENT, c.exponent}};
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        std::string error;
        EXPECT_EQ(m_utils.LoadRSAPublicKey(error, 1, 1, pk), c.result);
        EXPECT_EQ(error, c.error);
        if (c.result == CKR_OK) {
            EXPECT_EQ(mbedtls_pk_get_bitlen(&pk), 1024u);
            EXPECT_EQ(mbedtls_mpi_cmp_int(&mbedtls_pk_rsa(pk)->E, 65537), 0);
        }
        mbedtls_pk_free(&pk);
    }
}

}  // namespace
