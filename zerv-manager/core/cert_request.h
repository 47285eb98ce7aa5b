#pragma once
// Certificate requests: the subject fields a request is made of and its
// subject text (the requests themselves are CCryptoUtils' in crypto_utils.h).

#include <string>

// The subject fields of a certificate request, UTF-8, as typed.
struct CertificateFields {
    std::string commonName;
    std::string organization;
    std::string orgUnit;
    std::string state;
    std::string locality;
    std::string country;
    std::string email;
};

// Appends name=value to a request subject in mbed TLS's text form, with
// commas in the value escaped so that a value never adds an attribute of its
// own. A value that mbed TLS cannot encode (a backslash, or 256 bytes or
// more) is refused: false, errorText says why and subject is unchanged.
bool AppendSubjectAttribute(std::string& subject, const std::string& name, const std::string& value,
                            std::string& errorText);

// The request subject of the fields: CN, C and O always, then L, ST, OU and
// emailAddress when not empty, in that order. errorText gets the first
// refusal: an e-mail address without "@" or shorter than 3 characters
// ("Invalid email address."), a common name shorter than 3 ("Invalid
// domain.", which wins over the e-mail's), then a comma in any field, a
// country that is not two ASCII letters ("The country code must be two
// letters, such as US."), a backslash or a value of 256 bytes or more (an
// empty subject comes back for these four). The subject is returned also
// when the first two refuse.
std::string BuildRequestSubject(const CertificateFields& fields, std::string& errorText);
