// EC points and curves: the curves the device offers, CKA_EC_PARAMS as a
// DER OID, CKA_EC_POINT as a DER OCTET STRING, and EC keys on them.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "internal.h"

namespace emu {

namespace {

// The curves SupportedCurve accepts, 15 in all: NIST prime curves, secp k1 curves and brainpool r1
// curves.
const int kCurves[] = {NID_X9_62_prime192v1, NID_secp224r1,       NID_X9_62_prime256v1, NID_secp384r1,
                       NID_secp521r1,        NID_secp192k1,       NID_secp224k1,        NID_secp256k1,
                       NID_brainpoolP160r1,  NID_brainpoolP192r1, NID_brainpoolP224r1,  NID_brainpoolP256r1,
                       NID_brainpoolP320r1,  NID_brainpoolP384r1, NID_brainpoolP512r1};

// A DER OCTET STRING around the point, or the raw point.
bool UnwrapOctetString(const Bytes& der, Bytes& inner)
{
    // Accepts only tag 0x04 with a short length, or a long length in one (0x81) or two (0x82)
    // bytes. A 65-byte P-256 point wrapped this way reads 04 41 followed by the point.
    if (der.size() < 2 || der[0] != 0x04)
        return false;
    size_t len = der[1], hdr = 2;
    if (len == 0x81) {
        if (der.size() < 3)
            return false;
        len = der[2];
        hdr = 3;
    } else if (len == 0x82) {
        if (der.size() < 4)
            return false;
        len = size_t(der[2]) << 8 | der[3];
        hdr = 4;
    } else if (len > 0x82) {
        return false;
    }
    // The stated length must cover exactly the remaining bytes, so both trailing bytes and short
    // input fail.
    if (hdr + len != der.size())
        return false;
    inner.assign(der.begin() + hdr, der.end());
    return true;
}

}  // namespace

namespace detail {

// Encodes with the same length forms UnwrapOctetString reads. For example, a 133-byte P-521 point
// becomes 04 81 85 followed by the point.
Bytes DerOctetString(const Bytes& inner)
{
    Bytes out{0x04};
    size_t n = inner.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// A raw uncompressed point also starts with 0x04, so the wrapped reading is tried first. When its
// length does not match, or its contents are not a point, the whole input is decoded as a raw
// point.
PointPtr DecodePoint(const EC_GROUP* group, const Bytes& data)
{
    PointPtr point(EC_POINT_new(group));
    Bytes inner;
    if (UnwrapOctetString(data, inner) &&
        EC_POINT_oct2point(group, point.get(), inner.data(), inner.size(), nullptr) == 1)
        return point;
    if (EC_POINT_oct2point(group, point.get(), data.data(), data.size(), nullptr) == 1)
        return point;
    return nullptr;
}

// Asks for the encoded size, then fills the buffer. A P-256 point is 33 bytes compressed and 65
// bytes uncompressed.
Bytes EncodePoint(const EC_GROUP* group, const EC_POINT* point, bool compressed)
{
    point_conversion_form_t form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    size_t n = EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr);
    Bytes out(n);
    EC_POINT_point2oct(group, point, form, out.data(), n, nullptr);
    return out;
}

// Reads CKA_EC_PARAMS as a DER OID. Explicit parameters, unparseable input and unknown OIDs all
// give NID_undef.
int CurveNid(const Bytes& params)
{
    const unsigned char* p = params.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
    if (!obj)
        return NID_undef;
    int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    return nid;
}

// The order's bit length rounded up to whole bytes: 66 for P-521, 32 for P-256.
size_t OrderBytes(const EC_GROUP* g) { return (EC_GROUP_order_bits(g) + 7) / 8; }

Bytes EcdsaSigDer(const ECDSA_SIG* sig) { return ToDer(sig, i2d_ECDSA_SIG); }

// With a private scalar, the public point is recomputed as priv·G and any given point is ignored,
// giving a key pair. Without one, the given point is required and the result is a public key.
PkeyPtr EcKey(int nid, const BIGNUM* priv, const EC_POINT* pub)
{
    const char* name = OBJ_nid2sn(nid);
    GroupPtr group(name ? EC_GROUP_new_by_curve_name(nid) : nullptr);
    if (!group)
        return nullptr;
    PointPtr computed;
    if (priv) {
        computed.reset(EC_POINT_new(group.get()));
        if (!computed || EC_POINT_mul(group.get(), computed.get(), priv, nullptr, nullptr, nullptr) != 1)
            return nullptr;
        pub = computed.get();
    }
    if (!pub)
        return nullptr;
    // Always the uncompressed form, so that the public-key info is the same
    // whatever form the object's point came in.
    Bytes point = EncodePoint(group.get(), pub);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Group encoding marks the key as being on a named curve, so its encodings name the curve by
    // OID.
    bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0) == 1 &&
              OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_GROUP, 0) == 1 &&
              OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                              OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED, 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
              (!priv || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1);
    if (!ok) {
        OSSL_PARAM_BLD_free(bld);
        return nullptr;
    }
    return KeyFromParams("EC", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld);
}

// From the key's domain parameters, so that a key on explicit parameters of
// a known curve still names it.
GroupPtr EcGroupOf(const EVP_PKEY* key)
{
    OSSL_PARAM* params = nullptr;
    if (EVP_PKEY_todata(key, EVP_PKEY_KEY_PARAMETERS, &params) != 1)
        return nullptr;
    GroupPtr group(EC_GROUP_new_from_params(params, nullptr, nullptr));
    OSSL_PARAM_free(params);
    return group;
}

// The public key is read in two steps, a length query and then the octets, and decoded on the
// caller's group.
PointPtr EcPublicPoint(const EVP_PKEY* key, const EC_GROUP* group)
{
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1)
        return nullptr;
    Bytes octets(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size(), &len) != 1)
        return nullptr;
    octets.resize(len);
    PointPtr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), octets.data(), octets.size(), nullptr) != 1)
        return nullptr;
    return point;
}

}  // namespace detail

using namespace detail;

// A linear search of kCurves. nidOut is written only when the curve is found.
bool SupportedCurve(const Bytes& ecParams, int* nidOut)
{
    int nid = CurveNid(ecParams);
    for (int c : kCurves)
        if (c == nid) {
            if (nidOut)
                *nidOut = nid;
            return true;
        }
    return false;
}

// The DER OID for nid, the reverse of CurveNid for the curves in kCurves.
Bytes CurveParams(int nid) { return ToDer(OBJ_nid2obj(nid), i2d_ASN1_OBJECT); }

}  // namespace emu
