#pragma once
// The object identity dialog: the label and the ID under which an imported
// certificate or key is stored on the device. It does no device work; the
// import commands read m_labelValue and m_idValue after wxID_OK.

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class CObjectIdentityDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CObjectIdentityDlg);

public:
    enum { ID_LABEL = 10001, ID_ID = 10002 };
    // The longest label or ID the fields take.
    static constexpr int kMaxLength = 32;

    CObjectIdentityDlg();
    CObjectIdentityDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                       long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    // Replaces the explanation at the top (wrapped as the first one was).
    void SetHeader(const wxString& text);
    wxStaticText* m_header;
    wxTextCtrl* m_labelText;
    wxTextCtrl* m_idText;
    wxString m_idValue;
    wxString m_labelValue;

private:
    void CreateControls();
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideObjectIdentityDialog(CWindowUserInterface& ui);
