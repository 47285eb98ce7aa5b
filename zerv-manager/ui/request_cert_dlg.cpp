/*
 * Collects the subject fields of a certificate request and, when asked, its key usage bits. Each
 * text field has a validator bound to a wxString member. OK runs Validate and
 * TransferDataFromWindow, then builds the subject with BuildRequestSubject and closes only when no
 * refusal comes back. CCertificateDetailsWindow chooses a layout from details.keyUsage: a
 * different header and an empty email note when it is set, the key usage box hidden when it is
 * not. After wxID_OK it copies Fields and the usage bits into details.
 */
#include "request_cert_dlg.h"

#include "cert_request_commands.h"
#include "crypto_utils.h"
#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "key_generation_dlg.h"  // kKeyTextCharacters
#include "message_boxes.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/valtext.h>

wxIMPLEMENT_DYNAMIC_CLASS(CRequestCertDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CRequestCertDlg, wxDialog)
    EVT_BUTTON(wxID_OK, CRequestCertDlg::OnOkButtonClick)
wxEND_EVENT_TABLE()

namespace {
// Wrap width shared by the header, the email note and SetHeader.
constexpr int kTextWrap = 400;

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

}  // namespace

CRequestCertDlg::CRequestCertDlg() { Init(); }

CRequestCertDlg::CRequestCertDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                 const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CRequestCertDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CRequestCertDlg::Init()
{
    m_header = nullptr;
    m_commonNameText = nullptr;
    m_organizationText = nullptr;
    m_countryText = nullptr;
    m_emailText = nullptr;
    m_keyUsageBox = nullptr;
    m_digitalSignatureCheck = nullptr;
    m_certSigningCheck = nullptr;
    m_nonRepudiationCheck = nullptr;
    m_emailNote = nullptr;
}

void CRequestCertDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
    m_header =
        grid.AddText(_("Generate a key and request a TLS certificate to use with the Zerv Network Daemon"), kTextWrap);
    // Makes one text field with a validator bound to target and adds it to the grid with its
    // caption.
    auto field = [this, &grid](int id, const wxString& caption, wxString* target, long filter,
                               const wxString& initial = wxString()) {
        // The validator copies its target into the field when the dialog
        // opens: the initial text starts there.
        *target = initial;
        wxTextValidator validator(filter, target);
        // Only a field with the character-list filter gets the allowed characters.
        if (filter & wxFILTER_INCLUDE_CHAR_LIST)
            validator.SetCharIncludes(kKeyTextCharacters);
        wxTextCtrl* text = new wxTextCtrl(this, id, initial, wxDefaultPosition, wxDefaultSize, 0, validator);
        grid.AddRow(caption, text);
        return text;
    };
    m_commonNameText = field(ID_COMMON_NAME, _("DNS or IP Address (CN):"), &m_commonName, wxFILTER_EMPTY);
    m_organizationText = field(ID_ORGANIZATION, _("Organization (O):"), &m_organization, wxFILTER_EMPTY);
    // The optional fields may stay empty and keep no control pointer; their text is read only
    // through their members.
    field(ID_ORG_UNIT, _("Organizational Unit (OU):"), &m_orgUnit, wxFILTER_NONE);
    field(ID_STATE, _("State (ST):"), &m_state, wxFILTER_NONE);
    field(ID_LOCALITY, _("Locality (L):"), &m_locality, wxFILTER_NONE);
    // Letters and digits of ASCII only: the locale's letters are no country code.
    m_countryText =
        field(ID_COUNTRY, _("Country Code (C):"), &m_country, wxFILTER_EMPTY | wxFILTER_INCLUDE_CHAR_LIST, "US");
    m_emailText = field(ID_EMAIL, _("Email Address:"), &m_email, wxFILTER_EMPTY);

    // The checks sit in one static box sizer, so HideKeyUsage can hide the box and its checks
    // together.
    m_keyUsageSizer = new wxStaticBoxSizer(wxVERTICAL, this, _("Key Usage Extensions"));
    m_keyUsageBox = m_keyUsageSizer->GetStaticBox();
    m_digitalSignatureCheck = new wxCheckBox(m_keyUsageBox, ID_DIGITAL_SIGNATURE, _("Digital Signatures"));
    m_certSigningCheck = new wxCheckBox(m_keyUsageBox, ID_CERT_SIGNING, _("Certificate Signing"));
    m_nonRepudiationCheck = new wxCheckBox(m_keyUsageBox, ID_NON_REPUDIATION, _("Non repudiation"));
    for (wxCheckBox* box : {m_digitalSignatureCheck, m_certSigningCheck, m_nonRepudiationCheck})
        m_keyUsageSizer->Add(box, wxSizerFlags().Border(wxALL));
    // The box and the note start at the grid's left edge: its own border
    // and its cells' border.
    const int gridEdge = 2 * wxSizerFlags::GetDefaultBorder();
    // gridEdge is twice the default border, one for the grid and one for its cells.
    top->Add(m_keyUsageSizer, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM, gridEdge));

    m_emailNote = new wxStaticText(this, wxID_STATIC,
                                   _("Please ensure the email address is correct, the certificate will be mailed to "
                                     "this address."));
    m_emailNote->Wrap(kTextWrap);
    top->Add(m_emailNote, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM, gridEdge));
    AddOkCancelButtons(this, top);
}

void CRequestCertDlg::SetHeader(const wxString& text)
{
    m_header->SetLabel(text);
    m_header->Wrap(kTextWrap);
    GetSizer()->SetSizeHints(this);
}

void CRequestCertDlg::HideKeyUsage()
{
    // Hiding the sizer hides the box with its checks; SetSizeHints then shrinks the dialog to what
    // is left.
    GetSizer()->Hide(m_keyUsageSizer);
    GetSizer()->SetSizeHints(this);
}

CertificateFields CRequestCertDlg::Fields() const
{
    CertificateFields fields;
    fields.commonName = Utf8(m_commonName);
    fields.organization = Utf8(m_organization);
    fields.orgUnit = Utf8(m_orgUnit);
    fields.state = Utf8(m_state);
    fields.locality = Utf8(m_locality);
    fields.country = Utf8(m_country);
    fields.email = Utf8(m_email);
    return fields;
}

// Builds the subject from the members as last transferred. An empty refusal gives an empty error;
// otherwise the refusal is used as a translation key.
wxString CRequestCertDlg::GetSubject(wxString& error) const
{
    std::string refusal;
    std::string subject = BuildRequestSubject(Fields(), refusal);
    error = refusal.empty() ? wxString() : wxGetTranslation(wxString::FromUTF8(refusal));
    return wxString::FromUTF8(subject);
}

// ORs one bit for each ticked box; with none ticked the result is 0.
unsigned int CRequestCertDlg::GetKeyUsage() const
{
    unsigned int usage = 0;
    if (m_digitalSignatureCheck->GetValue())
        usage |= CCryptoUtils::kUsageDigitalSignature;
    if (m_certSigningCheck->GetValue())
        usage |= CCryptoUtils::kUsageCertSigning;
    if (m_nonRepudiationCheck->GetValue())
        usage |= CCryptoUtils::kUsageNonRepudiation;
    return usage;
}

// Replaces the default OK handling, so the data is transferred here; without the transfer
// GetSubject would see old members.
void CRequestCertDlg::OnOkButtonClick(wxCommandEvent&)
{
    if (!Validate() || !TransferDataFromWindow())
        return;
    wxString error;
    // Only the refusal matters here; the subject itself is built again by whoever needs it.
    GetSubject(error);
    if (!error.empty()) {
        // Everything typed stays for the user to mend.
        ShowErrorBox(this, wxString::Format(_("Invalid data entered: %s"), error));
        return;
    }
    EndModal(wxID_OK);
}

namespace {

class CCertificateDetailsWindow : public CertificateDetailsDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    bool AskCertificateDetails(CertificateDetails& details) override
    {
        wxBusyCursorSuspender idle;
        // A set keyUsage picks the general caption; otherwise the caption names the daemon
        // certificate request.
        CRequestCertDlg dialog(m_ui.Parent(), kDialogId,
                               details.keyUsage ? _("Certificate details") : _("Request Zerv Daemon Certificate"),
                               wxDefaultPosition, wxSize(400, 300), kKeyDialogStyle);
        if (details.keyUsage) {
            dialog.SetHeader(_("Please provide the details for the certificate request."));
            // The note is blanked, not hidden.
            dialog.m_emailNote->SetLabel(wxEmptyString);
        } else {
            dialog.HideKeyUsage();
        }
        if (dialog.ShowModal() != wxID_OK)
            return false;
        details.fields = dialog.Fields();
        // Without key usage the usage stays 0, whatever the boxes hold.
        details.usage = details.keyUsage ? dialog.GetKeyUsage() : 0;
        return true;
    }
};

}  // namespace

void ProvideCertificateDetailsDialog(CWindowUserInterface& ui)
{
    ui.Install<CertificateDetailsDialog, CCertificateDetailsWindow>();
}
