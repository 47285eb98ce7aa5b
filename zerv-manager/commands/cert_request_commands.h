#pragma once
// "Generate CSR" and "Request Zerv Daemon certificate": the certificate
// details dialog.

#include "cert_request.h"

// What the certificate details dialog collects and, for a request signed on
// the device, the key usages ticked (CCryptoUtils' kUsage bits). keyUsage
// tells the dialog whether to offer them.
struct CertificateDetails {
    bool keyUsage = true;
    CertificateFields fields;
    unsigned int usage = 0;
};

class CertificateDetailsDialog {
public:
    virtual ~CertificateDetailsDialog() = default;
    // False when it was cancelled.
    virtual bool AskCertificateDetails(CertificateDetails& details) = 0;
};
