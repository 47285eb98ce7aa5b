#pragma once
// The label and the two new passwords of a device's initialization.

#include <wx/dialog.h>
#include <wx/textctrl.h>

class CInitializeDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CInitializeDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_LABEL = 10001, ID_SO_PASSWORD = 10002, ID_USER_PASSWORD = 10003 };

    CInitializeDlg();
    CInitializeDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                   long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxTextCtrl* m_label = nullptr;
    wxTextCtrl* m_soPassword = nullptr;
    wxTextCtrl* m_userPassword = nullptr;
    unsigned m_minLength = 0;  // least number of characters of either password

private:
    void Init();
    void CreateControls();
    void OnOkButtonClick(wxCommandEvent& event);
};
