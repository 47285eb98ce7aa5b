#pragma once
// "Import X509 Certificate" and "Import a private key": the object identity
// dialog.

#include <wx/string.h>

#include <string>

class ObjectIdentityDialog {
public:
    virtual ~ObjectIdentityDialog() = default;
    // The dialog with this explanation (empty: its own): a label and an ID of
    // letters and digits, UTF-8; false when cancelled.
    virtual bool AskObjectIdentity(const wxString& header, std::string& label, std::string& id) = 0;
};
