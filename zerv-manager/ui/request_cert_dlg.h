#pragma once
// The certificate details dialog: the subject of a certificate request and,
// for a request signed on the device, the key usages wanted. It does no
// cryptographic work; the request commands read the members after wxID_OK.

#include "cert_request.h"

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

class wxStaticBoxSizer;

class CRequestCertDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CRequestCertDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_COMMON_NAME = 10001,
        ID_ORGANIZATION = 10002,
        ID_COUNTRY = 10003,
        ID_EMAIL = 10004,
        ID_ORG_UNIT = 10005,
        ID_STATE = 10006,
        ID_LOCALITY = 10007,
        ID_DIGITAL_SIGNATURE = 10008,
        ID_CERT_SIGNING = 10009,
        ID_NON_REPUDIATION = 10010,
    };

    CRequestCertDlg();
    CRequestCertDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                    long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    // The request subject of the transferred fields; error gets the refusal
    // (see BuildRequestSubject), translated.
    wxString GetSubject(wxString& error) const;
    // The transferred fields as UTF-8.
    CertificateFields Fields() const;
    // The key usage boxes as CCryptoUtils' kUsage bits.
    unsigned int GetKeyUsage() const;
    // Replaces the explanation at the top (wrapped as the first one was).
    void SetHeader(const wxString& text);
    // Hides the key usage box (a request for a software key has none).
    void HideKeyUsage();

    wxStaticText* m_header;
    wxTextCtrl* m_commonNameText;
    wxTextCtrl* m_organizationText;
    wxTextCtrl* m_countryText;
    wxTextCtrl* m_emailText;
    wxStaticBox* m_keyUsageBox;
    wxCheckBox* m_digitalSignatureCheck;
    wxCheckBox* m_certSigningCheck;
    wxCheckBox* m_nonRepudiationCheck;
    wxStaticText* m_emailNote;
    wxString m_commonName;
    wxString m_organization;
    wxString m_country;
    wxString m_email;
    wxString m_orgUnit;
    wxString m_state;
    wxString m_locality;

private:
    void Init();
    void CreateControls();
    void OnOkButtonClick(wxCommandEvent& event);
    wxStaticBoxSizer* m_keyUsageSizer = nullptr;
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideCertificateDetailsDialog(CWindowUserInterface& ui);
