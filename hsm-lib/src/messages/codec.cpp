/*
 * Converts PKCS#11 templates, mechanisms and byte ranges into nanopb submessages through encode
 * callbacks, and decodes answer fields into caller buffers, new heap buffers or a fixed-size
 * attribute list. Attributes of the ulong or bool kinds travel as number or flag fields; the
 * others carry a size and, when it is non-zero, their bytes through EncodeAttributeValue. The list
 * owns its decoded values, except booleans, which point at two shared constants, so a list must be
 * released with FreeDecodedAttributes. Binding only stores a pointer, so the bound data must
 * outlive the encode or decode call.
 */
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Decoded CK_BBOOL values point at one of these instead of an allocation.
const uint8_t kTrueByte = 1;
const uint8_t kFalseByte = 0;

// Largest value a decoded attribute may announce; a device message is at most
// kMaxDeviceMessage bytes, so a longer announced length can only come from a
// broken peer.
constexpr uint32_t kMaxAnnouncedValue = kMaxDeviceMessage;

// Tells the two boolean constants apart from heap values, so freeing a list never deletes static
// storage.
bool IsSharedConstant(const uint8_t* p) { return p == &kTrueByte || p == &kFalseByte; }

bool EncodeAttribute(pb_ostream_t* stream, const pb_field_t* field, CK_ATTRIBUTE& attribute, bool typesOnly)
{
    zerv_Attribute out = zerv_Attribute_init_zero;
    out.type = static_cast<uint32_t>(attribute.type);
    // With typesOnly, only the type field is filled, so the peer receives the attribute types
    // without sizes or values.
    if (!typesOnly) {
        if (attribute.pValue && attribute.ulValueLen != 0 && IsUlongAttribute(attribute.type)) {
            // Copy no more than the caller's buffer holds (a 32-bit-minded caller may pass 4 bytes).
            CK_ULONG value = 0;
            memcpy(&value, attribute.pValue, std::min<size_t>(attribute.ulValueLen, sizeof value));
            out.has_ulong_value = true;
            // Only the low 32 bits are sent, because the field is a uint32_t while CK_ULONG is as
            // wide as the platform makes it.
            out.ulong_value = static_cast<uint32_t>(value);
        } else if (attribute.pValue && attribute.ulValueLen != 0 && IsBoolAttribute(attribute.type)) {
            out.has_bool_value = true;
            // Only the first byte is read, and any non-zero byte counts as true.
            out.bool_value = *static_cast<const uint8_t*>(attribute.pValue) != 0;
        } else {
            // Every other attribute sends its length, and so does a ulong or bool attribute with a
            // null pointer or zero length. The bytes follow only for a non-zero length, written
            // later by EncodeAttributeValue from this same CK_ATTRIBUTE.
            out.has_size = true;
            out.size = static_cast<uint32_t>(attribute.ulValueLen);
            if (attribute.ulValueLen != 0) {
                out.content.funcs.encode = EncodeAttributeValue;
                out.content.arg = &attribute;
            }
        }
    }
    // Each attribute is written as one submessage under the repeated field's tag, which is how a
    // nanopb callback emits repeated elements.
    return pb_encode_tag_for_field(stream, field) && pb_encode_submessage(stream, zerv_Attribute_fields, &out);
}

}  // namespace

bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case 0x000:  // CKA_CLASS
    case 0x080:  // CKA_CERTIFICATE_TYPE
    case 0x087:  // CKA_CERTIFICATE_CATEGORY
    case 0x088:  // CKA_JAVA_MIDP_SECURITY_DOMAIN
    case 0x08C:  // CKA_NAME_HASH_ALGORITHM
    case 0x100:  // CKA_KEY_TYPE
    case 0x121:  // CKA_MODULUS_BITS
    case 0x161:  // CKA_VALUE_LEN
    case 0x166:  // CKA_KEY_GEN_MECHANISM
        return true;
    default: return false;
    }
}

bool IsBoolAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case 0x001:  // CKA_TOKEN
    case 0x002:  // CKA_PRIVATE
    case 0x086:  // CKA_TRUSTED
    case 0x202:  // CKA_ALWAYS_AUTHENTICATE
    case 0x210:  // CKA_WRAP_WITH_TRUSTED
    case 0x80000002: return true;
    default:
        // CKA_SENSITIVE .. CKA_DERIVE, CKA_EXTRACTABLE .. CKA_ALWAYS_SENSITIVE,
        // CKA_MODIFIABLE .. CKA_DESTROYABLE
        return (type >= 0x103 && type <= 0x10C) || (type >= 0x162 && type <= 0x165) || (type >= 0x170 && type <= 0x172);
    }
}

bool EncodeBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg)
{
    auto* range = static_cast<const ByteRange*>(*arg);
    // A null pointer is accepted only with zero length. It is then swapped for a static byte, so
    // pb_encode_string gets a valid address for the empty string.
    if (!range || (!range->data && range->length != 0))
        return false;
    static const uint8_t empty = 0;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, range->data ? range->data : &empty, range->length);
}

bool EncodeMechanismParameter(pb_ostream_t* stream, const pb_field_t* field, void* const* arg)
{
    auto* mechanism = static_cast<const CK_MECHANISM*>(*arg);
    // Uses the same null rule as EncodeBytes, applied to the mechanism parameter.
    if (!mechanism || (!mechanism->pParameter && mechanism->ulParameterLen != 0))
        return false;
    static const uint8_t empty = 0;
    const uint8_t* data = mechanism->pParameter ? static_cast<const uint8_t*>(mechanism->pParameter) : &empty;
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, data, mechanism->ulParameterLen);
}

bool EncodeTemplate(pb_ostream_t* stream, const pb_field_t* field, void* const* arg)
{
    auto* attrs = static_cast<const AttributeArray*>(*arg);
    if (!attrs)
        return false;
    // The first attribute that fails stops the loop and fails the whole encoding.
    for (CK_ULONG i = 0; i < attrs->count; ++i)
        if (!EncodeAttribute(stream, field, attrs->attributes[i], false))
            return false;
    return true;
}

bool EncodeAttributeTypes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg)
{
    auto* attrs = static_cast<const AttributeArray*>(*arg);
    if (!attrs)
        return false;
    for (CK_ULONG i = 0; i < attrs->count; ++i)
        if (!EncodeAttribute(stream, field, attrs->attributes[i], true))
            return false;
    return true;
}

bool EncodeAttributeValue(pb_ostream_t* stream, const pb_field_t* field, void* const* arg)
{
    auto* attribute = static_cast<CK_ATTRIBUTE*>(*arg);
    if (!pb_encode_tag_for_field(stream, field))
        return false;
    // A null value sends an empty string and also sets the caller's ulValueLen to 0.
    if (!attribute->pValue) {
        attribute->ulValueLen = 0;
        return pb_encode_string(stream, nullptr, 0);
    }
    return pb_encode_string(stream, static_cast<const uint8_t*>(attribute->pValue), attribute->ulValueLen);
}

bool DecodeIntoBuffer(pb_istream_t* stream, const pb_field_t*, void** arg)
{
    auto* out = static_cast<OutRange*>(*arg);
    size_t length = stream->bytes_left;
    // bytes_left is the length of this field's substream. It must fit the caller's capacity, and a
    // non-empty field needs a buffer.
    if (!out || length > out->capacity || (length != 0 && !out->data))
        PB_RETURN_ERROR(stream, "output buffer too small");
    if (!pb_read(stream, out->data, length))
        return false;
    out->length = length;
    out->received = true;
    return true;
}

bool DecodeIntoNewBuffer(pb_istream_t* stream, const pb_field_t*, void** arg)
{
    auto* out = static_cast<NewBuffer*>(*arg);
    size_t length = stream->bytes_left;
    if (!out || length > kMessageBufferSizeForDecode)
        PB_RETURN_ERROR(stream, "field too long");
    // A zero-length field still gets a one-byte allocation, so a received empty field leaves a
    // non-null data pointer.
    auto* data = new (std::nothrow) uint8_t[length ? length : 1];
    if (!data)
        PB_RETURN_ERROR(stream, "out of memory");
    if (!pb_read(stream, data, length)) {
        delete[] data;
        return false;
    }
    // The old buffer is freed only after the new read succeeds, so a failed decode leaves the
    // earlier contents in place.
    delete[] out->data;
    out->data = data;
    out->length = length;
    out->received = true;
    return true;
}

namespace {

// Field 3 of one Attribute element, with the number of bytes actually received.
struct ValueBuffer {
    uint8_t* data = nullptr;
    size_t length = 0;
};

bool DecodeValueBuffer(pb_istream_t* stream, const pb_field_t* field, void** arg)
{
    auto* value = static_cast<ValueBuffer*>(*arg);
    // Passes the address of data so DecodeAttributeValue can replace it; length keeps the received
    // byte count, which that callback does not return.
    void* target = &value->data;
    value->length = stream->bytes_left;
    return DecodeAttributeValue(stream, field, &target);
}

}  // namespace

bool DecodeAttributeValue(pb_istream_t* stream, const pb_field_t*, void** arg)
{
    auto** target = static_cast<uint8_t**>(*arg);
    size_t length = stream->bytes_left;
    // Any earlier value is freed first, so a field repeated within one element keeps only its last
    // copy. An empty field leaves a null pointer.
    delete[] * target;
    *target = nullptr;
    if (length == 0)
        return true;
    auto* data = new (std::nothrow) uint8_t[length];
    if (!data)
        PB_RETURN_ERROR(stream, "out of memory");
    if (!pb_read(stream, data, length)) {
        delete[] data;
        return false;
    }
    *target = data;
    return true;
}

bool DecodeAttributes(pb_istream_t* stream, const pb_field_t*, void** arg)
{
    auto* list = static_cast<DecodedAttributeList*>(*arg);
    ValueBuffer value;
    zerv_Attribute element = zerv_Attribute_init_zero;
    element.content.funcs.decode = DecodeValueBuffer;
    element.content.arg = &value;
    // The partly read value is freed here because it was never stored in the list.
    if (!pb_decode(stream, zerv_Attribute_fields, &element)) {
        delete[] value.data;
        return false;
    }
    // The token, private and sensitive flags are recorded even when the element is then refused
    // because the list is full.
    if (element.has_bool_value) {
        if (element.type == CKA_TOKEN)
            list->token = element.bool_value;
        else if (element.type == CKA_PRIVATE)
            list->isPrivate = element.bool_value;
        else if (element.type == CKA_SENSITIVE)
            list->sensitive = element.bool_value;
    }
    // At most 40 entries are kept, and one more fails the whole decode.
    if (list->count >= kMaxDecodedAttributes) {
        delete[] value.data;
        return false;
    }
    DecodedAttribute& entry = list->entries[list->count];
    entry.type = element.type;
    // A numeric answer is stored as a full native CK_ULONG, so a caller can copy sizeof(CK_ULONG)
    // bytes from it.
    if (element.has_ulong_value) {
        delete[] value.data;
        auto* number = new (std::nothrow) uint8_t[sizeof(CK_ULONG)];
        if (!number)
            return false;
        // The device's 32-bit "unavailable" is this platform's CK_UNAVAILABLE_INFORMATION.
        CK_ULONG v = element.ulong_value == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : element.ulong_value;
        memcpy(number, &v, sizeof v);
        entry.value = number;
        entry.length = sizeof(CK_ULONG);
    } else if (element.has_bool_value) {
        delete[] value.data;
        // Boolean values share the constants instead of allocating, with a length of 1.
        entry.value = const_cast<uint8_t*>(element.bool_value ? &kTrueByte : &kFalseByte);
        entry.length = 1;
    } else {
        // Without a size field the length is 0. For example, size 8 with 3 bytes received gives an
        // 8-byte zeroed buffer holding those 3 bytes first, while size 8 with 8 bytes received
        // keeps the received buffer.
        CK_ULONG announced = element.has_size ? element.size : 0;
        if (element.has_size && element.size == 0xFFFFFFFF) {
            announced = CK_UNAVAILABLE_INFORMATION;
        } else if (announced > value.length) {
            // The value is copied back with the announced length: never let a
            // short field 3 make that copy read past its buffer.
            if (announced > kMaxAnnouncedValue) {
                delete[] value.data;
                return false;
            }
            auto* padded = new (std::nothrow) uint8_t[announced]();
            if (!padded) {
                delete[] value.data;
                return false;
            }
            if (value.data)
                memcpy(padded, value.data, value.length);
            delete[] value.data;
            value.data = padded;
        }
        entry.value = value.data;
        entry.length = announced;
    }
    ++list->count;
    return true;
}

int FindDecodedAttribute(const DecodedAttributeList& list, CK_ATTRIBUTE_TYPE type)
{
    // A linear search that returns the first match, so a type sent twice resolves to its earlier
    // entry.
    for (int i = 0; i < list.count; ++i)
        if (list.entries[i].type == type)
            return i;
    return -1;
}

void FreeDecodedAttributes(DecodedAttributeList& list)
{
    for (int i = 0; i < list.count; ++i) {
        if (!IsSharedConstant(list.entries[i].value))
            delete[] list.entries[i].value;
        // Pointers are nulled and the count reset, so a second call or a reused list frees nothing
        // twice.
        list.entries[i].value = nullptr;
    }
    list.count = 0;
}

void SetMechanismWithLength(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism)
{
    out = zerv_Mechanism_init_zero;
    out.type = static_cast<uint32_t>(mechanism->mechanism);
    // has_param_length makes field 2 present even when ulParameterLen is 0.
    out.has_param_length = true;
    out.param_length = static_cast<uint32_t>(mechanism->ulParameterLen);
    out.param_bytes.funcs.encode = EncodeMechanismParameter;
    // Only the pointer is stored, so the mechanism must stay valid until the message is encoded.
    out.param_bytes.arg = mechanism;
}

void SetMechanismWithoutLength(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism)
{
    out = zerv_Mechanism_init_zero;
    out.type = static_cast<uint32_t>(mechanism->mechanism);
    // has_param_length stays false from the zero initialiser, so field 2 is left out.
    out.param_bytes.funcs.encode = EncodeMechanismParameter;
    out.param_bytes.arg = mechanism;
}
