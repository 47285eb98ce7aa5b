#pragma once
// The object identity dialog: the label and the ID under which an imported
// certificate or key is stored on the device. It does no device work; the
// import commands read m_labelValue and m_idValue after wxID_OK.

#include <zerv/shared_definitions.h>

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class CObjectIdentityDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CObjectIdentityDlg);

public:
    enum { ID_LABEL = 10001, ID_ID = 10002 };
    // The longest label the label field takes.
    static constexpr int kMaxLength = 32;
    // The longest ID the ID field takes: any ID the device stores (none is
    // longer than one device message) typed as the browser shows it, "0x"
    // and two digits a byte.
    static constexpr int kMaxIdLength = 2 + 2 * static_cast<int>(kMaxDeviceMessage);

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
