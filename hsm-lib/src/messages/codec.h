#pragma once
// Streaming encode and decode callbacks between PKCS#11 structures and the
// device messages. Nothing is copied on the way except decoded attribute values.

#include "pkcs11.h"
#include "zerv.pb.h"
#include "zerv/shared_definitions.h"  // kMaxDeviceMessage

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>

// A byte range to send. A null range (or a null pointer in it) fails the encoding.
struct ByteRange {
    const uint8_t* data;
    size_t length;
};

// A caller buffer to decode into: length is set to the number of bytes received.
struct OutRange {
    uint8_t* data;
    size_t capacity;
    size_t length;
    bool received;
};

// A caller-owned buffer filled by DecodeIntoNewBuffer (free with delete[]).
struct NewBuffer {
    uint8_t* data;
    size_t length;
    bool received;
};

struct AttributeArray {
    CK_ATTRIBUTE_PTR attributes;
    CK_ULONG count;
};

constexpr size_t kMaxDecodedAttributes = 40;
// No device message, and so no decoded field, is longer than this.
constexpr size_t kMessageBufferSizeForDecode = kMaxDeviceMessage;

struct DecodedAttribute {
    CK_ATTRIBUTE_TYPE type;
    uint8_t* value;   // owned unless it points at one of the shared boolean constants
    CK_ULONG length;  // 0xFFFFFFFF from the device: the value is unavailable
};

struct DecodedAttributeList {
    DecodedAttribute entries[kMaxDecodedAttributes];
    uint8_t count;
    uint8_t token;      // CKA_TOKEN field 5 of the last such element
    uint8_t isPrivate;  // CKA_PRIVATE
    uint8_t sensitive;  // CKA_SENSITIVE
};

// Encode callbacks (arg points at the argument named in each comment).
bool EncodeBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);               // ByteRange
bool EncodeMechanismParameter(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);  // CK_MECHANISM
bool EncodeTemplate(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);            // AttributeArray
bool EncodeAttributeTypes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);      // AttributeArray
bool EncodeAttributeValue(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);      // CK_ATTRIBUTE

// Decode callbacks.
bool DecodeIntoBuffer(pb_istream_t* stream, const pb_field_t* field, void** arg);      // OutRange
bool DecodeIntoNewBuffer(pb_istream_t* stream, const pb_field_t* field, void** arg);   // NewBuffer
bool DecodeAttributes(pb_istream_t* stream, const pb_field_t* field, void** arg);      // DecodedAttributeList
bool DecodeAttributeValue(pb_istream_t* stream, const pb_field_t* field, void** arg);  // uint8_t* to fill

// Index of the first entry of that type, or -1.
int FindDecodedAttribute(const DecodedAttributeList& list, CK_ATTRIBUTE_TYPE type);
bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type);
bool IsBoolAttribute(CK_ATTRIBUTE_TYPE type);
void FreeDecodedAttributes(DecodedAttributeList& list);

// Binding helpers: attach a callback and its argument to a message field.
inline void BindBytes(pb_callback_t& cb, ByteRange* range)
{
    cb.funcs.encode = EncodeBytes;
    cb.arg = range;
}
inline void BindTemplate(pb_callback_t& cb, AttributeArray* attrs)
{
    cb.funcs.encode = EncodeTemplate;
    cb.arg = attrs;
}
inline void BindAttributeTypes(pb_callback_t& cb, AttributeArray* attrs)
{
    cb.funcs.encode = EncodeAttributeTypes;
    cb.arg = attrs;
}
inline void BindOutput(pb_callback_t& cb, OutRange* out)
{
    cb.funcs.decode = DecodeIntoBuffer;
    cb.arg = out;
}
inline void BindNewBuffer(pb_callback_t& cb, NewBuffer* out)
{
    cb.funcs.decode = DecodeIntoNewBuffer;
    cb.arg = out;
}
inline void BindAttributes(pb_callback_t& cb, DecodedAttributeList* list)
{
    cb.funcs.decode = DecodeAttributes;
    cb.arg = list;
}

// Mechanism with length: field 1, field 2 = ulParameterLen, field 3 = the parameter bytes.
void SetMechanismWithLength(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism);
// Mechanism without length: field 1 and field 3 only.
void SetMechanismWithoutLength(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism);
