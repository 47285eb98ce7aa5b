#pragma once
// Signs files as CMS with the key of one of the device's certificates: the
// user picks the certificate, the file and where the signature goes, and
// signs as often as they like until "&Close".

#include "sign_verify_files_commands.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filepicker.h>

#include <string>
#include <vector>

class CSignfileDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CSignfileDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_SIGN_BUTTON = 10001,
        ID_SOURCE_FILE = 10002,
        ID_DETACHED_CHECK = 10003,
        ID_CERTIFICATE_CHOICE = 10004,
        ID_DESTINATION_FILE = 10010,
    };

    CSignfileDlg();
    CSignfileDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                 long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    // Enables the file pickers once a certificate is chosen; the opener
    // calls it after filling the list.
    void OnCertificateSelected(wxCommandEvent& event);
    // Appends the certificates to the choice and to the ID list, selects the
    // first and enables the pickers as a choice of it does.
    void SetCertificates(const std::vector<SigningCertificate>& certificates);

    wxChoice* m_certificateChoice = nullptr;
    wxFilePickerCtrl* m_sourcePicker = nullptr;
    wxCheckBox* m_detachedCheck = nullptr;
    wxFilePickerCtrl* m_destinationPicker = nullptr;
    wxButton* m_signButton = nullptr;
    std::vector<SigningCertificate> m_certificates;  // one per choice item
    CommandContext* m_context = nullptr;             // the command's device and user password; set by the opener

private:
    void Init();
    void CreateControls();
    void OnSourceFileChanged(wxFileDirPickerEvent& event);
    void OnDetachedCheckClick(wxCommandEvent& event);
    void OnDestinationFileChanged(wxFileDirPickerEvent& event);
    void OnCloseButtonClick(wxCommandEvent& event);
    void OnSignButtonClick(wxCommandEvent& event);
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideSignFilesDialog(CWindowUserInterface& ui);
