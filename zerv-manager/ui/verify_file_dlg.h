#pragma once
// Checks a CMS signature file, detached or enveloping, DER or S/MIME,
// against a CA bundle and shows who signed it. It needs no device.

#include "command_context.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/filepicker.h>

class CVerifyfileDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CVerifyfileDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_VERIFY_BUTTON = 10001,
        ID_SIGNATURE_FILE = 10002,
        ID_DETACHED_CHECK = 10003,
        ID_CA_BUNDLE_FILE = 10004,
        ID_SELF_SIGNED_CHECK = 10005,
        ID_CUSTOM_CA_CHECK = 10006,
        ID_SIGNED_FILE = 10010,
    };

    CVerifyfileDlg();
    CVerifyfileDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                   long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    // After the signature picker's path changed: enables "Verify"; a ".p7s"
    // signature is taken as detached, its signed file the same path without
    // that extension; any other as enveloping, with no signed file. Unticking
    // the detached box empties the signed file too.
    void ApplySignatureFile();

    wxCheckBox* m_customCaCheck = nullptr;
    wxFilePickerCtrl* m_caBundlePicker = nullptr;
    wxCheckBox* m_selfSignedCheck = nullptr;
    wxFilePickerCtrl* m_signaturePicker = nullptr;
    wxCheckBox* m_detachedCheck = nullptr;
    wxFilePickerCtrl* m_signedFilePicker = nullptr;
    wxButton* m_verifyButton = nullptr;
    UserInterface* m_ui = nullptr;  // where the outcome is shown; set by the opener

private:
    void Init();
    void CreateControls();
    void OnCustomCACheckClick(wxCommandEvent& event);
    void OnSignatureFileChanged(wxFileDirPickerEvent& event);
    void OnDetachedCheckClick(wxCommandEvent& event);
    void OnSignedFileChanged(wxFileDirPickerEvent& event);
    void OnCloseButtonClick(wxCommandEvent& event);
    void OnVerifyButtonClick(wxCommandEvent& event);
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideVerifyFilesDialog(CWindowUserInterface& ui);
