/*
 * Runs the file-signing dialog. Its controls come from the shared dialog parts. The opener sets
 * m_context and calls SetCertificates. Each Sign click packs the chosen certificate and the two
 * full paths into a SignRequest for SignOneFile. The pickers start disabled and open once a
 * certificate is selected, and the Sign button stays disabled until the first source pick. The
 * destination path is derived from the source and the detached choice. The dialog stays open after
 * signing until Close or Escape ends it with wxID_CLOSE.
 */
#include "sign_file_dlg.h"

#include "dialog_pattern.h"
#include "file_signature_actions.h"
#include "manager_app.h"
#include "signature_dialog_parts.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/filename.h>
#include <wx/utils.h>

wxIMPLEMENT_DYNAMIC_CLASS(CSignfileDlg, wxDialog);

wxBEGIN_EVENT_TABLE(CSignfileDlg, wxDialog)
    EVT_CHOICE(CSignfileDlg::ID_CERTIFICATE_CHOICE, CSignfileDlg::OnCertificateSelected)
    EVT_FILEPICKER_CHANGED(CSignfileDlg::ID_SOURCE_FILE, CSignfileDlg::OnSourceFileChanged)
    EVT_CHECKBOX(CSignfileDlg::ID_DETACHED_CHECK, CSignfileDlg::OnDetachedCheckClick)
    EVT_FILEPICKER_CHANGED(CSignfileDlg::ID_DESTINATION_FILE, CSignfileDlg::OnDestinationFileChanged)
    EVT_BUTTON(wxID_CLOSE, CSignfileDlg::OnCloseButtonClick)
    EVT_BUTTON(CSignfileDlg::ID_SIGN_BUTTON, CSignfileDlg::OnSignButtonClick)
wxEND_EVENT_TABLE()

CSignfileDlg::CSignfileDlg() { Init(); }

CSignfileDlg::CSignfileDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                           const wxSize& size, long style)
{
    // Init runs before Create, so the control pointers are null until CreateControls assigns them.
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CSignfileDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                          const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CSignfileDlg::Init()
{
    m_certificateChoice = nullptr;
    m_sourcePicker = nullptr;
    m_detachedCheck = nullptr;
    m_destinationPicker = nullptr;
    m_signButton = nullptr;
}

void CSignfileDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    CFieldBox signer(this, top, _("Signing with:"));
    m_certificateChoice = new wxChoice(signer.Parent(), ID_CERTIFICATE_CHOICE, wxDefaultPosition, wxSize(200, -1));
    wxStaticText* certificateLabel = signer.Grid().AddRow(_("Select Certificate:"), m_certificateChoice);

    CFieldBox files(this, top, _("Files:"));
    // The source must be an existing file, and the picker stays disabled until
    // OnCertificateSelected enables it.
    m_sourcePicker = NewFilePicker(files.Parent(), ID_SOURCE_FILE, wxEmptyString, wxFLP_OPEN | wxFLP_FILE_MUST_EXIST);
    m_sourcePicker->SetMinSize(wxSize(600, -1));
    m_sourcePicker->Disable();
    wxStaticText* sourceLabel = files.Grid().AddRow(_("Source:"), m_sourcePicker);
    m_detachedCheck = new wxCheckBox(files.Parent(), ID_DETACHED_CHECK, _("Create a detached signature (.p7s)"));
    m_detachedCheck->SetValue(true);
    // An empty label fills the first column so the checkbox lines up under the pickers rather than
    // under the labels.
    files.Grid().AddRow(new wxStaticText(files.Parent(), wxID_STATIC, wxEmptyString), m_detachedCheck, false);
    m_destinationPicker =
        NewFilePicker(files.Parent(), ID_DESTINATION_FILE, wxEmptyString, wxFLP_SAVE | wxFLP_OVERWRITE_PROMPT);
    m_destinationPicker->Disable();
    wxStaticText* destinationLabel = files.Grid().AddRow(_("Destination:"), m_destinationPicker);
    // The labels span two boxes with separate grids, so only a shared minimum width makes their
    // fields start at one edge.
    AlignLabels({certificateLabel, sourceLabel, destinationLabel});

    // The returned Sign button starts disabled, and only OnSourceFileChanged enables it.
    m_signButton = AddCloseAndActionButtons(this, top, ID_SIGN_BUTTON, _("Sign"));
}

void CSignfileDlg::SetCertificates(const std::vector<SigningCertificate>& certificates)
{
    // Choice items and m_certificates grow in step, so a choice index is also an index into
    // m_certificates, as long as the choice starts empty.
    for (const SigningCertificate& certificate : certificates) {
        m_certificateChoice->Append(certificate.shown);
        m_certificates.push_back(certificate);
    }
    // With no certificates nothing is selected: the pickers and Sign stay disabled, and
    // OnSignButtonClick would stop at wxNOT_FOUND.
    if (certificates.empty())
        return;
    m_certificateChoice->SetSelection(0);
    // SetSelection does not emit wxEVT_CHOICE, so a matching event is built by hand and passed to
    // the handler to enable the pickers.
    wxCommandEvent selected(wxEVT_CHOICE, ID_CERTIFICATE_CHOICE);
    selected.SetEventObject(m_certificateChoice);
    selected.SetInt(0);
    OnCertificateSelected(selected);
}

void CSignfileDlg::OnCertificateSelected(wxCommandEvent&)
{
    m_sourcePicker->Enable();
    m_destinationPicker->Enable();
}

void CSignfileDlg::OnSourceFileChanged(wxFileDirPickerEvent&)
{
    m_signButton->Enable();
    // Every new source replaces whatever destination was set before. It becomes the source's
    // absolute path with the signature extension for the current detached setting appended.
    m_destinationPicker->SetPath(FullPath(m_sourcePicker->GetPath()) +
                                 GetSignatureExtension(m_detachedCheck->GetValue()));
}

void CSignfileDlg::OnDetachedCheckClick(wxCommandEvent&)
{
    wxString source = m_sourcePicker->GetPath();
    // Toggling before a source is picked, or after the file has gone, leaves the destination as it
    // is.
    if (source.empty() || !wxFileName::FileExists(source))
        return;
    m_destinationPicker->SetPath(FullPath(source) + GetSignatureExtension(m_detachedCheck->GetValue()));
}

void CSignfileDlg::OnDestinationFileChanged(wxFileDirPickerEvent&) {}

void CSignfileDlg::OnCloseButtonClick(wxCommandEvent&) { EndModal(wxID_CLOSE); }

void CSignfileDlg::OnSignButtonClick(wxCommandEvent&)
{
    int selected = m_certificateChoice->GetSelection();
    // It returns silently when nothing is selected, when the index falls outside the certificate
    // list, or when the opener never set a context.
    if (selected == wxNOT_FOUND || static_cast<size_t>(selected) >= m_certificates.size() || m_context == nullptr)
        return;
    SignRequest request;
    request.certificateId = m_certificates[static_cast<size_t>(selected)].id;
    request.certificate = m_certificates[static_cast<size_t>(selected)].value;
    request.source = FullPath(m_sourcePicker->GetPath());
    request.destination = FullPath(m_destinationPicker->GetPath());
    request.detached = m_detachedCheck->GetValue();
    // A fresh CCryptoUtils on the application is built for each click, and the dialog stays open
    // for further signing.
    CCryptoUtils utils(wxGetApp());
    SignOneFile(*m_context, utils, request);
}

namespace {

class CSignFilesWindow : public SignFilesDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void SignFiles(CommandContext& context, const std::vector<SigningCertificate>& certificates) override
    {
        // The busy cursor is suspended while the modal dialog waits for the user.
        wxBusyCursorSuspender idle;
        CSignfileDlg dialog(m_ui.Parent(), kDialogId, _("Sign file"), wxDefaultPosition, wxSize(600, 300),
                            kFileDialogStyle);
        // The pointer refers to the caller's context and is only valid while SignFiles runs, which
        // is as long as the stack-held dialog lives.
        dialog.m_context = &context;
        dialog.SetCertificates(certificates);
        m_ui.WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
    }
};

}  // namespace

// Registers CSignFilesWindow as ui's implementation of SignFilesDialog.
void ProvideSignFilesDialog(CWindowUserInterface& ui) { ui.Install<SignFilesDialog, CSignFilesWindow>(); }
