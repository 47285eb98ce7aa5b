// Byte-exact encodings of templates and mechanisms, checked against bytes
// written out by hand from the wire format, and decoding of device answers
// built by an independent encoder (Google protobuf).

#include "codec.h"
#include "context.h"
#include "zerv_wire.pb.h"

#include "test_world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Encodes with nanopb into a 2048-byte stack buffer and returns the written bytes as hex. On
// failure it returns the fixed text "encoding failed", which case tables compare against directly.
// ok is optional and reports pb_encode's result.
std::string Encode(const zerv_Request& request, bool* ok = nullptr)
{
    uint8_t buffer[2048];
    pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof buffer);
    bool done = pb_encode(&stream, zerv_Request_fields, &request);
    if (ok)
        *ok = done;
    return done ? zerv_test::ToHex(buffer, stream.bytes_written) : std::string("encoding failed");
}

// The AttributeArray only points at the caller's vector, so anything the encoder writes back lands
// in the test's attributes. typesOnly switches both the function number and the binder:
// BindAttributeTypes for GetAttributeValue, BindTemplate for CreateObject.
std::string EncodeTemplateOf(std::vector<CK_ATTRIBUTE>& attributes, bool typesOnly = false)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = typesOnly ? zerv_FN_GET_ATTRIBUTE_VALUE : zerv_FN_CREATE_OBJECT;
    AttributeArray array{attributes.data(), attributes.size()};
    if (typesOnly)
        BindAttributeTypes(request.object_template, &array);
    else
        BindTemplate(request.object_template, &array);
    return Encode(request);
}

// Globals give the attribute value pointers storage that outlives each parameterized case.
CK_ULONG g_three = 3;
CK_BBOOL g_true = CK_TRUE;
char g_abc[] = "abc";

// name becomes the suffix of each instantiated test's name.
struct TemplateCase {
    const char* name;
    CK_ATTRIBUTE attribute;
    const char* hex;  // the whole CreateObject request (function 35 = 0x23)
};

class TemplateEncoding : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateEncoding, MatchesHandWrittenBytes)
{
    std::vector<CK_ATTRIBUTE> attributes{GetParam().attribute};
    EXPECT_EQ(EncodeTemplateOf(attributes), GetParam().hex);
}

// Each case encodes a template of one attribute. The lambda names every instance after its case,
// so names must be unique and valid identifiers. Split hex literals are joined by the compiler.
INSTANTIATE_TEST_SUITE_P(Table, TemplateEncoding,
                         ::testing::Values(
                             // {1: 0, 4: 3}
                             TemplateCase{"UlongValue", {CKA_CLASS, &g_three, sizeof g_three}, "08232a0408002003"},
                             // {1: 1, 5: true}
                             TemplateCase{"BoolValue", {CKA_TOKEN, &g_true, 1}, "08232a0408012801"},
                             // {1: 3, 2: 3, 3: "abc"}
                             TemplateCase{"ByteValue", {CKA_LABEL, g_abc, 3}, "08232a09080310031a03616263"},
                             // {1: 3, 2: 0}
                             TemplateCase{"EmptyValue", {CKA_LABEL, nullptr, 0}, "08232a0408031000"},
                             // A typed attribute without a value travels as length and empty bytes: {1: 0, 2: 8, 3: ""}
                             TemplateCase{"UlongTypeWithoutValue", {CKA_CLASS, nullptr, 8}, "08232a06080010081a00"},
                             // A vendor boolean: {1: 0x80000002, 5: false}
                             TemplateCase{"VendorBool",
                                          {0x80000002UL, &g_three, 1},
                                          "08232a08088280808008280"
                                          "1"}),
                         [](const ::testing::TestParamInfo<TemplateCase>& info) {
                             return std::string(info.param.name);
                         });

// A null value pointer with a nonzero length is still encoded, and the encoder writes back to the
// caller's attribute, as the check on ulValueLen shows.
TEST(TemplateEncoding, NullValueWithLengthIsSentEmptyAndLengthCleared)
{
    std::vector<CK_ATTRIBUTE> attributes{{CKA_VALUE, nullptr, 5}};
    // {1: 0x11, 2: 5, 3: ""}: the length announced, no bytes, and the caller's length becomes 0.
    EXPECT_EQ(EncodeTemplateOf(attributes), "08232a06081110051a00");
    EXPECT_EQ(attributes[0].ulValueLen, 0u);
}

// Both attributes carry real buffers, the label's contents uninitialised. The expected bytes are
// fixed, so the test only passes if the buffer contents never reach the request.
TEST(TemplateEncoding, TypesOnlyForGetAttributeValue)
{
    CK_ULONG keyClass = 0;
    uint8_t label[32];
    std::vector<CK_ATTRIBUTE> attributes{{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(EncodeTemplateOf(attributes, true), "08102a0208002a020803");
}

struct MechanismCase {
    const char* name;
    CK_MECHANISM_TYPE type;
    std::string (*encode)(CK_MECHANISM&);  // returns the hex of the whole request
    const char* hex;
};

// Goes through the context's EncodeMechanism, which handles parameters by mechanism type and can
// refuse them. A non-OK rv is turned into "rv N" so that refusals and encodings share one hex
// column.
std::string FullForm(CK_MECHANISM& mechanism)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_ENCRYPT_INIT;
    request.has_mechanism = true;
    ByteRange scratch{};
    CK_RV rv = CContext::GetInstance()->EncodeMechanism(request.mechanism, &mechanism, &scratch);
    if (rv != CKR_OK)
        return "rv " + std::to_string(rv);
    return Encode(request);
}

// These two setters return nothing, so a problem they leave in the request shows up only as
// "encoding failed" from Encode. NullParameterWithLengthCannotBeSent relies on that.
std::string WithLength(CK_MECHANISM& mechanism)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_SIGN_INIT;
    request.has_mechanism = true;
    SetMechanismWithLength(request.mechanism, &mechanism);
    return Encode(request);
}

std::string WithoutLength(CK_MECHANISM& mechanism)
{
    zerv_Request request = zerv_Request_init_zero;
    request.function = zerv_FN_DIGEST_INIT;
    request.has_mechanism = true;
    SetMechanismWithoutLength(request.mechanism, &mechanism);
    return Encode(request);
}

// Four OAEP parameter sets: no source data, a two-byte source, a pointer with length 0, and a null
// pointer with length 2. The last two must be refused with rv 7.
CK_RSA_PKCS_OAEP_PARAMS g_oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
uint8_t g_label[] = {'a', 'b'};
CK_RSA_PKCS_OAEP_PARAMS g_oaepLabel{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, g_label, 2};
CK_RSA_PKCS_OAEP_PARAMS g_oaepBadLabel{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, g_label, 0};
CK_RSA_PKCS_OAEP_PARAMS g_oaepMissingLabel{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 2};
uint8_t g_point[] = {0x04, 0xaa};
CK_ECDH1_DERIVE_PARAMS g_ecdh{CKD_NULL, 0, nullptr, 0, nullptr};
// The public data is g_point with its real size. The shared-data fields are filled too, to show
// they are not sent.
CK_ECDH1_DERIVE_PARAMS g_ecdhPoint{CKD_NULL, 3, g_label, sizeof g_point, g_point};
uint8_t g_iv[] = {'x', 'y'};

// OaepWrongParameterLength and EcdhWrongParameterLength pass a parameter length that differs from
// the parameter struct's size, and EncodeMechanism must refuse them with rv 7.
TEST(MechanismEncoding, ThreeForms)
{
    struct Case {
        const char* name;
        CK_MECHANISM mechanism;
        std::string (*encode)(CK_MECHANISM&);
        std::string hex;
    } cases[] = {
        // 08 02 | 1a 0b {08 09 | 22 07 {08 d0 04 | 10 02 | 18 01}}
        {"OaepWithoutSource",
         {CKM_RSA_PKCS_OAEP, &g_oaep, sizeof g_oaep},
         FullForm,
         "08021a0b0809220708d0041002180"
         "1"},
        // MechParams adds 4: 2 and 5: "ab"
        {"OaepWithSource",
         {CKM_RSA_PKCS_OAEP, &g_oaepLabel, sizeof g_oaepLabel},
         FullForm,
         "08021a110809220d08d004100218012002"
         "2a026162"},
        {"OaepSourceLengthZero", {CKM_RSA_PKCS_OAEP, &g_oaepBadLabel, sizeof g_oaepBadLabel}, FullForm, "rv 7"},
        {"OaepSourceMissing", {CKM_RSA_PKCS_OAEP, &g_oaepMissingLabel, sizeof g_oaepMissingLabel}, FullForm, "rv 7"},
        {"OaepWrongParameterLength", {CKM_RSA_PKCS_OAEP, &g_oaep, 24}, FullForm, "rv 7"},
        // 08 02 | 1a 07 {08 d0 20 | 2a 02 {08 01}}: no shared data, no public data
        {"EcdhWithoutPublicData", {CKM_ECDH1_DERIVE, &g_ecdh, sizeof g_ecdh}, FullForm, "08021a0708d0202a020801"},
        // the public data as field 3; the shared data is never sent
        {"EcdhWithPublicData",
         {CKM_ECDH1_DERIVE, &g_ecdhPoint, sizeof g_ecdhPoint},
         FullForm,
         "08021a0b08d0202a0608011a0204aa"},
        {"EcdhWrongParameterLength", {CKM_ECDH1_DERIVE, &g_ecdh, 20}, FullForm, "rv 7"},
        // any other type: 2 = length, 3 = bytes
        {"OtherWithParameter",
         {CKM_AES_CBC, g_iv, sizeof g_iv},
         FullForm,
         "08021a09088221100"
         "21a027879"},
        {"WithLengthNoParameter", {CKM_SHA256_RSA_PKCS, nullptr, 0}, WithLength, "08151a06084010001a00"},
        {"WithoutLength", {CKM_SHA256, nullptr, 0}, WithoutLength, "081d1a0508d0041a00"},
        {"NullParameterWithLengthCannotBeSent", {CKM_AES_CBC, nullptr, 16}, WithLength, "encoding failed"},
    };
    // Every case runs in one test, so the case name is streamed into the failure message to tell
    // them apart.
    for (auto& c : cases)
        EXPECT_EQ(c.encode(c.mechanism), c.hex) << c.name;
}

// Decoding a GetAttributeValue answer into the decoded attribute list.
struct Decoded {
    bool ok;
    std::string error;
    DecodedAttributeList list{};
    // Freeing in the destructor releases the decoded values even when an ASSERT ends the test
    // early.
    ~Decoded() { FreeDecodedAttributes(list); }
};

// Serializes with Google protobuf, where partial serialization permits missing required fields,
// then decodes with nanopb. The attributes field is bound to out.list, so each attribute is stored
// into the list while it is parsed. The nanopb error text is kept, or an empty string when none is
// set.
void DecodeAnswer(const zerv::Response& response, Decoded& out, bool partial = false)
{
    std::string bytes = partial ? response.SerializePartialAsString() : response.SerializeAsString();
    zerv_Response decoded = zerv_Response_init_zero;
    BindAttributes(decoded.attributes, &out.list);
    pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    out.ok = pb_decode(&stream, zerv_Response_fields, &decoded);
    out.error = stream.errmsg ? stream.errmsg : "";
}

// The six attributes cover a ulong value, both booleans, bytes matching their size, a size with no
// content, and a size larger than the content.
TEST(AttributeDecoding, ValueForms)
{
    zerv::Response response;
    response.set_rv(0);
    auto* a = response.add_attributes();
    a->set_type(CKA_CLASS);
    a->set_ulong_value(3);
    a = response.add_attributes();
    a->set_type(CKA_TOKEN);
    a->set_bool_value(true);
    a = response.add_attributes();
    a->set_type(CKA_SENSITIVE);
    a->set_bool_value(false);
    a = response.add_attributes();
    a->set_type(CKA_LABEL);
    a->set_size(5);
    a->set_content("hello");
    a = response.add_attributes();
    a->set_type(CKA_VALUE);
    a->set_size(0xFFFFFFFF);
    a = response.add_attributes();
    a->set_type(CKA_ID);  // announces more than it carries: padded, never over-read
    a->set_size(6);
    a->set_content("ab");

    Decoded d;
    DecodeAnswer(response, d);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.list.count, 6);
    const auto& e = d.list.entries;
    // A ulong value is stored as a native CK_ULONG, so its length is sizeof(CK_ULONG) and not the
    // wire size.
    EXPECT_EQ(e[0].length, sizeof(CK_ULONG));
    EXPECT_EQ(*reinterpret_cast<CK_ULONG*>(e[0].value), 3u);
    EXPECT_EQ(e[1].length, 1u);
    EXPECT_EQ(e[1].value[0], 1);
    EXPECT_EQ(e[2].value[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e[3].value), e[3].length), "hello");
    // A size of 0xFFFFFFFF with no content comes out as CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(e[4].length, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(e[5].length, 6u);
    // Size 6 with content "ab" yields 6 bytes, the last four zero, so a reader relying on the
    // length never reads past the decoded value.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e[5].value), 6), std::string("ab\0\0\0\0", 6));
    // The token and sensitive booleans are also copied into list fields of their own while
    // decoding.
    EXPECT_EQ(d.list.token, 1);
    EXPECT_EQ(d.list.sensitive, 0);
    // FindDecodedAttribute returns the entry's index in the list: CKA_LABEL was the fourth
    // attribute, index 3. It returns -1 when the type is absent.
    EXPECT_EQ(FindDecodedAttribute(d.list, CKA_LABEL), 3);
    EXPECT_EQ(FindDecodedAttribute(d.list, CKA_MODULUS), -1);
}

// The list keeps 40 entries. A 41st makes the callback fail, so pb_decode returns false with
// "callback failed". The first 40 survive, as the check on entry 39 holding 39 shows.
TEST(AttributeDecoding, FortyKeptFortyFirstFails)
{
    for (int count : {40, 41}) {
        zerv::Response response;
        response.set_rv(0);
        for (int i = 0; i < count; ++i) {
            auto* a = response.add_attributes();
            // Types come from the vendor range and differ per i, so no entry is mistaken for a
            // standard attribute.
            a->set_type(0x80000100u + i);
            a->set_size(1);
            a->set_content(std::string(1, static_cast<char>(i)));
        }
        Decoded d;
        DecodeAnswer(response, d);
        EXPECT_EQ(d.ok, count == 40) << count;
        EXPECT_EQ(d.list.count, 40) << count;
        if (count == 41) {
            EXPECT_EQ(d.error, "callback failed");
        }
        EXPECT_EQ(d.list.entries[39].value[0], 39);
    }
}

// Decodes without binding attributes and returns "ok rv=N" on success. On failure it returns
// nanopb's error message, or "?" when there is none.
std::string DecodeError(const std::string& bytes)
{
    zerv_Response decoded = zerv_Response_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (pb_decode(&stream, zerv_Response_fields, &decoded))
        return "ok rv=" + std::to_string(decoded.rv);
    return stream.errmsg ? stream.errmsg : "?";
}

// Fills the token info so the answer decodes on its own. The numeric fields 5 to 19 are set to 1
// through reflection, so each case varies only the label.
zerv::TokenInfo FullTokenInfo()
{
    zerv::TokenInfo info;
    info.set_label("label");
    info.set_manufacturer("Ostrane");
    info.set_model("model");
    info.set_serial("0123456789AB");
    for (int tag = 5; tag <= 19; ++tag)
        info.GetReflection()->SetUInt32(&info, info.GetDescriptor()->FindFieldByNumber(tag), 1);
    info.set_utc("20261216000000");
    return info;
}

// Cases in order: a 33-character label overflows its fixed-size field and a 32-character one fits;
// a missing rv fails the required check; unknown fields are skipped so rv 0x150 (336) still
// decodes; a lone key byte without its value ends the stream.
TEST(ResponseDecoding, MalformedAnswers)
{
    zerv::Response tokenLabel33;
    tokenLabel33.set_rv(0);
    *tokenLabel33.mutable_token_info() = FullTokenInfo();
    tokenLabel33.mutable_token_info()->set_label(std::string(33, 'L'));

    // The copy differs from tokenLabel33 only by one label character, which pins the limit at
    // exactly 32.
    zerv::Response tokenLabel32 = tokenLabel33;
    tokenLabel32.mutable_token_info()->set_label(std::string(32, 'L'));

    zerv::Response noRv;
    noRv.set_handle(5);

    zerv::Response unknownFields;
    unknownFields.set_rv(0x150);
    // Fields 15 (varint) and 20 (bytes) are not in the schema and are skipped.
    std::string extra = unknownFields.SerializeAsString() + std::string("\x78\x07\xa2\x01\x02xy", 7);

    EXPECT_EQ(DecodeError(tokenLabel33.SerializeAsString()), "bytes overflow");
    EXPECT_EQ(DecodeError(tokenLabel32.SerializeAsString()), "ok rv=0");
    EXPECT_EQ(DecodeError(noRv.SerializePartialAsString()), "missing required field");
    EXPECT_EQ(DecodeError(extra), "ok rv=336");
    // 0x08 is the key of field 1 (varint) with no value byte after it.
    EXPECT_EQ(DecodeError(std::string("\x08", 1)), "end-of-stream");
}

}  // namespace
