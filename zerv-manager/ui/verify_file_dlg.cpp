/*
 * Collects a CMS signature file, an optional signed file and CA options, and passes them to
 * VerifyOneFile. CreateControls lays out two field boxes. The event table keeps the pickers
 * enabled or disabled to match their check boxes, and ApplySignatureFile guesses from the
 * extension whether a signature is detached. CVerifyFilesWindow is the implementation installed
 * into the window user interface. It shows the dialog modally, can prefill the signature, and
 * points m_ui at the user interface so results are shown there.
 */
#include "verify_file_dlg.h"

#include "dialog_pattern.h"
#include "file_signature_actions.h"
#include "manager_app.h"
#include "signature_dialog_parts.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/filename.h>
#include <wx/utils.h>

// The default constructor lets wx create the dialog by class name; Create then builds its window.
wxIMPLEMENT_DYNAMIC_CLASS(CVerifyfileDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CVerifyfileDlg, wxDialog)
    EVT_CHECKBOX(CVerifyfileDlg::ID_CUSTOM_CA_CHECK, CVerifyfileDlg::OnCustomCACheckClick)
    EVT_FILEPICKER_CHANGED(CVerifyfileDlg::ID_SIGNATURE_FILE, CVerifyfileDlg::OnSignatureFileChanged)
    EVT_CHECKBOX(CVerifyfileDlg::ID_DETACHED_CHECK, CVerifyfileDlg::OnDetachedCheckClick)
    EVT_FILEPICKER_CHANGED(CVerifyfileDlg::ID_SIGNED_FILE, CVerifyfileDlg::OnSignedFileChanged)
    EVT_BUTTON(wxID_CLOSE, CVerifyfileDlg::OnCloseButtonClick)
    EVT_BUTTON(CVerifyfileDlg::ID_VERIFY_BUTTON, CVerifyfileDlg::OnVerifyButtonClick)
wxEND_EVENT_TABLE()

CVerifyfileDlg::CVerifyfileDlg() { Init(); }

CVerifyfileDlg::CVerifyfileDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    // Init runs before Create, so every control pointer is null until CreateControls makes that
    // control.
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CVerifyfileDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                            const wxSize& size, long style)
{
    // The controls are built inside the callback handed to CreateDialogWindow.
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CVerifyfileDlg::Init()
{
    m_customCaCheck = nullptr;
    m_caBundlePicker = nullptr;
    m_selfSignedCheck = nullptr;
    m_signaturePicker = nullptr;
    m_detachedCheck = nullptr;
    m_signedFilePicker = nullptr;
    m_verifyButton = nullptr;
}

void CVerifyfileDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    auto noLabel = [](wxWindow* parent) { return new wxStaticText(parent, wxID_STATIC, wxEmptyString); };

    CFieldBox options(this, top, _("Verification Options:"));
    m_customCaCheck = new wxCheckBox(options.Parent(), ID_CUSTOM_CA_CHECK, _("Use custom CA certificate bundle"));
    // The empty label keeps the check box in the grid's control column, under the pickers.
    options.Grid().AddRow(noLabel(options.Parent()), m_customCaCheck, false);
    m_caBundlePicker = NewFilePicker(options.Parent(), ID_CA_BUNDLE_FILE, _("PEM Files (*.pem;*.crt)|*.pem;*.crt"),
                                     wxFLP_OPEN | wxFLP_FILE_MUST_EXIST);
    m_caBundlePicker->SetMinSize(wxSize(400, -1));
    // The picker starts disabled to match its unticked box; only OnCustomCACheckClick enables it.
    m_caBundlePicker->Disable();
    wxStaticText* caLabel = options.Grid().AddRow(_("CA Certificate Bundle:"), m_caBundlePicker);
    m_selfSignedCheck = new wxCheckBox(options.Parent(), ID_SELF_SIGNED_CHECK, _("Accept self signed sertificates"));
    options.Grid().AddRow(noLabel(options.Parent()), m_selfSignedCheck, false);

    CFieldBox files(this, top, _("Files:"));
    m_signaturePicker = NewFilePicker(files.Parent(), ID_SIGNATURE_FILE, _("S-MIME Files (*.p7m;*.p7s)|*.p7m;*.p7s"),
                                      wxFLP_OPEN | wxFLP_FILE_MUST_EXIST);
    wxStaticText* signatureLabel = files.Grid().AddRow(_("Signature file:"), m_signaturePicker);
    m_detachedCheck = new wxCheckBox(files.Parent(), ID_DETACHED_CHECK, _("This is a detached signature (.p7s)"));
    files.Grid().AddRow(noLabel(files.Parent()), m_detachedCheck, false);
    m_signedFilePicker =
        NewFilePicker(files.Parent(), ID_SIGNED_FILE, wxEmptyString, wxFLP_OPEN | wxFLP_FILE_MUST_EXIST);
    // The signed file is only asked for once the signature counts as detached.
    m_signedFilePicker->Disable();
    wxStaticText* signedLabel = files.Grid().AddRow(_("Signed file:"), m_signedFilePicker);
    AlignLabels({caLabel, signatureLabel, signedLabel});

    m_verifyButton = AddCloseAndActionButtons(this, top, ID_VERIFY_BUTTON, _("Verify"));
}

// Unticking only disables the picker and keeps its path, so request.customCa decides whether
// caBundle is used.
void CVerifyfileDlg::OnCustomCACheckClick(wxCommandEvent&) { m_caBundlePicker->Enable(m_customCaCheck->GetValue()); }

void CVerifyfileDlg::OnDetachedCheckClick(wxCommandEvent&)
{
    bool detached = m_detachedCheck->GetValue();
    // An unticked box names no signed file: the field shows what is verified.
    if (!detached)
        m_signedFilePicker->SetPath(wxString());
    m_signedFilePicker->Enable(detached);
}

void CVerifyfileDlg::OnSignatureFileChanged(wxFileDirPickerEvent&) { ApplySignatureFile(); }

void CVerifyfileDlg::OnSignedFileChanged(wxFileDirPickerEvent&) {}

void CVerifyfileDlg::ApplySignatureFile()
{
    m_verifyButton->Enable();
    wxString signature = m_signaturePicker->GetPath();
    // Lower makes ".P7S" count too. For example, "report.pdf.p7s" is detached with signed file
    // "report.pdf", while "mail.p7m" is enveloping and empties the signed file.
    bool detached = wxFileName(signature).GetExt().Lower() == "p7s";
    m_detachedCheck->SetValue(detached);
    // BeforeLast('.') cuts only the last extension from the full path.
    m_signedFilePicker->SetPath(detached ? FullPath(signature).BeforeLast('.') : wxString());
    m_signedFilePicker->Enable(detached);
}

void CVerifyfileDlg::OnCloseButtonClick(wxCommandEvent&) { EndModal(wxID_CLOSE); }

void CVerifyfileDlg::OnVerifyButtonClick(wxCommandEvent&)
{
    // Without m_ui nothing can show the outcome, so the click does nothing; the opener sets it.
    if (m_ui == nullptr)
        return;
    // Every field is read even when unused; customCa and detached tell VerifyOneFile which paths
    // count.
    VerifyRequest request;
    request.customCa = m_customCaCheck->GetValue();
    request.caBundle = FullPath(m_caBundlePicker->GetPath());
    request.acceptSelfSigned = m_selfSignedCheck->GetValue();
    request.signature = FullPath(m_signaturePicker->GetPath());
    request.detached = m_detachedCheck->GetValue();
    request.signedFile = FullPath(m_signedFilePicker->GetPath());
    CCryptoUtils utils(wxGetApp());
    // The dialog stays open after a check, so several files can be verified; only Close ends it
    // with wxID_CLOSE.
    VerifyOneFile(*m_ui, utils, request);
}

namespace {

class CVerifyFilesWindow : public VerifyFilesDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void VerifyFiles(const wxString& signaturePath) override
    {
        wxBusyCursorSuspender idle;
        CVerifyfileDlg dialog(m_ui.Parent(), kDialogId, _("Verify file"), wxDefaultPosition, wxSize(600, 300),
                              kFileDialogStyle);
        // Set before ShowModal, so the first Verify click already has somewhere to report.
        dialog.m_ui = &m_ui;
        if (!signaturePath.empty()) {
            dialog.m_signaturePicker->SetPath(wxFileName(signaturePath).GetFullPath());
            // Called directly so a prefilled path gets the same detached guess and enabled Verify
            // button as a path the user picks.
            dialog.ApplySignatureFile();
        }
        // During ShowModal, the user interface's boxes belong to this dialog; the former parent
        // returns afterwards.
        m_ui.WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
    }
};

}  // namespace

// Install keeps this implementation alive as long as ui.
void ProvideVerifyFilesDialog(CWindowUserInterface& ui) { ui.Install<VerifyFilesDialog, CVerifyFilesWindow>(); }
