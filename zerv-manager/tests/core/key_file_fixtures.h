#pragma once
// Encrypted RSA key files (1024 bits, one key) kept as they were made once,
// with their passphrases, so that what a wrong passphrase gives does not
// depend on a salt drawn on the day. Each has two wrong passphrases: one that
// mbed TLS finds wrong (the decryption's padding is invalid; for legacy PEM,
// its first bytes are no DER), and one, found once by trying "wrong-1",
// "wrong-2", ... through mbed TLS, whose decryption passes that check and
// gives bytes that are no key, as about one wrong passphrase in 256 does.

#include <fstream>
#include <string>

namespace zerv_key_fixtures {

struct EncryptedKeyFile {
    const char* pem;
    const char* right;
    const char* wrong;       // found wrong by its decryption's padding
    const char* wrongNoKey;  // decrypts, passing that check, to bytes that are no key
};

// openssl pkcs8 -topk8 -v2 des3 -iter 2048 (PBES2, PBKDF2 with HMAC-SHA-256, 3DES).
inline const EncryptedKeyFile kPbes2Des3 = {R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIIC1DBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG9w0BBQwwHAQIJPHP2SH/uTECAggA
MAwGCCqGSIb3DQIJBQAwFAYIKoZIhvcNAwcECFJopdg1jWVABIICgJl8xqcl2Vy2
a3kZEJH0JCYHL1Y0W0Fb0u5ei6FtCB+Wo6IaaK76Hxvfqc80Zybini+LIqXSDhwe
iBwjdMXEvDcEDq0DHNDqN/o/O4ZoI2AegQRKqebPuwvlqZi7+uCn1rcWYj1RxB7f
zJimmRXk2xEtBXn2N5q1o3xjEXxstIFjT9wIBbspFgjbjvRnvD5wXN3iJUQZkjGe
ZM0LVmuSaJW8FjDTBKR3CyiOOAgtzoBPMsqvTaGJUfbeJqJOEV4+paLLEUJj4pcz
0/zNv7HkaSgvFpqUa+s6X/dpc8jDIGzDrFUDE8kznAdQfMyJzWW/Jm55v7r7hTxY
hsXbsKEuAzC5CeaelLgVBeVUWkVQp3hxY7SV8DxlqrYo/GZ34gbKM1FPhpG2cxrW
/6+oXV3tCVhn2EhMQ8dNsDd3yveKdS2ulVBgwfJaXkMlUQQ7yhIqCB9e1HkNTnyC
6VnJxVE/uIMMYV3oCk/0dJcP+AbWQiaqGaq6fSQtJr+Jy88DdeEeNNaJaGKKGPw3
ywmt95ux+nhwEoL8U6w42axM7yKsz5plTqtB1tzH/oeAXhKVjbogWvsr0TIM2FbC
x4cULupsmdNk+Tu4iOy7fmF8WaPximbBd/0EspA/iP2ilHPbWgk2shRdOVabB+A0
joTYD3zHFNMaxmG0dm89uABIe9IgRnM53QnMBvNYAit5yabh1x6HKozqUs7icMb9
0EbrIE/AdKg2bP12tjSEmGvvBJ1/9m1Vu0EdKs9/cz6MKw0aic9bzI24HuALeU2N
D8fRK+hr32q9vy+U4YAi116lKeCA5HZPzlJHfB4sIyUKaKPce6K2tcvJBvwiKrKD
JB1/zKZV4mY=
-----END ENCRYPTED PRIVATE KEY-----
)",
                                            "right", "wrong", "wrong-1084"};

// openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -iter 2048 (the PKCS#12 scheme).
inline const EncryptedKeyFile kPkcs12Des3 = {R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIICojAcBgoqhkiG9w0BDAEDMA4ECGTj1uEwmnDJAgIIAASCAoCsqQ8LxXP/Ez/6
249KIjKhEte4g7hZx+r6fWy3QcgcM0RQnjQRbvpGOFunUtzXTnW8PquiCsYMsIi8
6LDBe7KCaoum9c7OPMgp+fie5DZDgDrdoNqclWqetojurBpBXewnhVMw88B2BYaf
XTdAf/mtohklzoxbcCH0xwq4aUxbPMDXoQwOu1vnvNUj2jrPW3/qK9cfyonqDJ47
L6aMTl0cpAtyoXd7/tF8oYgPyLPZsRI0Ws9TT3qjkccqwsi8XWS969qcjWy00cWk
j8PC3Smeli4KUj/6gKp3qDUPwrIoZ2LuSyKTB3TwXsGLR/dsuIYn/Cqp2q4RqR1g
k3U2s+jQ7uI4BGObUaA6sqGm+J7hfaIWn3LYLAyCu7GeoPr9YIe4AZl7Gqj9GhHS
Lwk/QfA6MvEfSpAVMwZGM3Bgzb2MY8Njzl+pu9JH6Na2d2DjyhxQ1T+ZSdjhigN1
zgO+XuJ9mGhniYjIWyqltXEFAN6jkHMu3M9Lwnqss//cXOyvp5CVh0lTNqh2NVMq
TKwSSsxjfbtMmrCqfwWZJPlFTnQEuteq6yjakw1o96r8k89o2ym8Yi8zpO1XCFNI
81i2k//BM3NaBFpU9K8EABBwpDEJVt7lB0Awi78RyQcjPP8hukkuMqKWQyvh83Uk
+Rs56mLw5xnumCo5xa60n1xucjzs2U9pT1DvXa8XAdDdXSQpkv0Qff2nwi3ITf4a
j68nevtum/wretlFXvu1f/BM6uPEnjhYgNKvWpNV282ujk2dGsLeLtjcxZVKC0k7
EjSqqbmacTGytcD6WuWwlSY6nreUlhMViL4A0n4yXRb0iKYBTKY/wDC6aBL3Q/K1
C85ybloQ
-----END ENCRYPTED PRIVATE KEY-----
)",
                                             "right", "wrong", "wrong-89"};

// openssl rsa -aes128 -traditional: legacy PEM, "Proc-Type: 4,ENCRYPTED".
inline const EncryptedKeyFile kLegacyAes128 = {R"(-----BEGIN RSA PRIVATE KEY-----
Proc-Type: 4,ENCRYPTED
DEK-Info: AES-128-CBC,E9416417FBAFB58D64D06686FFC78756

741DpU2/aQYHWrpDTfpGqm/3pdUx7QlHep5XUeFHAGLp4Gjy4BLx6imTqmy40Q9E
YySdUQBKRcEY72HWugCtOXwqbCo3qgTI5QhipmmUMYgeHBfcFF/ektXkd1reVcBl
n4oKV/dnsfAQuOH1+4h6i8zbUzgTfseVPpnpfFj/DV+tX1ypnXgP0jMwp9ldJPY6
vE+jKRjKR/5ipXvRvHPhHkTDWPEg3b07epirQ/PfUVlqO/lCjeEM6TxzNpewQLuk
9zymvU5ZZzeY4yhgxfTTxQWDNZgPRqQM5ggMSLibGiEOxrOGzZ0qcoRTxd9UWxeA
aB+RC3sy1/vIQ4McOrzxFZadXI7VnTj5bB1gvzagQBzL+9Jo4v9b5/T30J75i6QP
U9LLJ8Dlq6KaBWEjZbrPjPMWflB3MfYpsVK2JPFXW4igDHcMMGZJE3WdjdHNGTPp
XBSuipYTrQ1aakV2zV0iXxyJevOD81pHKuhW9n8QJvm+6jNFrNnreZTDJ0Jvvatp
bLzOEGmQi7NIUU5ZTpLhb3TyAEmfeBKHAnlyc1gDNeR/b0pL5Sa/7wU36Nsl+Ls7
MU3eYMZDqXmzLYYFKkG/BON5K4Rir5w7D2dc7GzqWT+eq8iY7UrWPJNE3MDuWUO2
Y5u8leDFAg54vCig0p4zzg5j4w9HC6fgGzEjI0dI1BrjlzIHQapgSF4CMF3Uo8ir
2Mkt2WzOexlrZnLmDjfSbXLM8g6aH7SDcwRAljKU9J5jbo6zxEcNmyRxZmmPPOw7
z/6kn4KJ+Ufv5dgSCus8rhxbZmws+tReKV7D5RsGa3WgL6vRgE2ReBnb7ydkuWeC
-----END RSA PRIVATE KEY-----
)",
                                               "right", "wrong", "wrong-127"};

// Writes the key file's text to path.
inline void WriteKeyFile(const std::string& path, const EncryptedKeyFile& key)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << key.pem;
}

}  // namespace zerv_key_fixtures
