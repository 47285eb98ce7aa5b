#pragma once
// The RSA private key of a key file's text, read as the import reads it:
// PEM only, plain or encrypted (PKCS#8 with PBES2, the PKCS#12 and PKCS#5 v1
// schemes, legacy PEM encryption), the key derivation bounded before any is
// run. Every copy of the key is zeroed; a refusal names its reason.

#include "logtarget.h"
#include "pkcs11_guards.h"

#include <mbedtls/platform_util.h>

#include <string>
#include <vector>

// Bytes that held key material: overwritten before they are freed, on every path.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes() { Wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    void Wipe()
    {
        if (!m_bytes.empty())
            mbedtls_platform_zeroize(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }
    std::vector<unsigned char> m_bytes;
};

// The numbers of an RSA private key read from PEM text: n, e, d, p, q,
// d mod (p-1), d mod (q-1), q^-1 mod p, each zeroed when the object goes.
struct RsaKeyNumbers {
    SecretBytes numbers[8];
};

// Parses keyText (up to its first zero byte, with a terminator counted in
// the length: mbed TLS then reads it as PEM) into numbers. Only an RSA key
// has the numbers the templates are built from: any other kind is refused
// before it is read as one. On failure the reason is logged and errorText
// says what the user is shown: "Failed to read key from file." and why.
CK_RV ParseRsaKey(ostra::ILogTarget* log, const std::string& password, const std::string& keyText, RsaKeyNumbers& out,
                  std::string& errorText);
