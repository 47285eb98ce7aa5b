#pragma once
// The three key dialogs: the parameters of an RSA key pair, an EC key pair
// and a symmetric (AES) key. None of them talks to the device; the key
// generation commands read the members after wxID_OK.

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// The characters a key label or ID of the RSA and symmetric dialogs may hold:
// the ASCII letters and digits, listed one by one so that the check does not
// follow the locale's idea of a letter.
extern const char* const kKeyTextCharacters;

// The RSA sizes offered: from 1024 (still selectable) to 4096 bits, 2048 first.
constexpr int kRsaMinBits = 1024;
constexpr int kRsaMaxBits = 4096;
constexpr int kRsaDefaultBits = 2048;

class CGenerateKeyPairDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CGenerateKeyPairDlg);

public:
    enum { ID_LABEL = 10001, ID_KEY_SIZE = 10002, ID_ID = 10003, ID_PRIVATE = 10004, ID_EXTRACTABLE = 10005 };

    CGenerateKeyPairDlg() = default;
    CGenerateKeyPairDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                        const wxSize& size, long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxSpinCtrl* m_keySizeSpin = nullptr;
    wxStaticText* m_labelCaption = nullptr;
    wxTextCtrl* m_labelText = nullptr;
    wxTextCtrl* m_idText = nullptr;
    wxCheckBox* m_privateCheck = nullptr;
    wxCheckBox* m_extractableCheck = nullptr;
    wxString m_idValue;
    wxString m_labelValue;

private:
    void CreateControls();
};

class CGenerateECKeyPairDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CGenerateECKeyPairDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum {
        ID_CURVE = 10001,
        ID_BITS = 10002,
        ID_LABEL = 10003,
        ID_ID = 10004,
        ID_PRIVATE = 10005,
        ID_EXTRACTABLE = 10006
    };

    CGenerateECKeyPairDlg() = default;
    CGenerateECKeyPairDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                          const wxSize& size, long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxChoice* m_curveChoice = nullptr;
    wxChoice* m_bitsChoice = nullptr;
    wxCheckBox* m_privateCheck = nullptr;
    wxCheckBox* m_extractableCheck = nullptr;
    wxString m_idValue;
    wxString m_labelValue;
    bool m_private = false;
    bool m_extractable = false;
    int m_curveIndex = 0;
    unsigned long m_bits = 0;

private:
    void CreateControls();
    void OnCurveSelected(wxCommandEvent& event);
    void OnOkButtonClick(wxCommandEvent& event);
};

class CGenerateSymmetricKeyDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CGenerateSymmetricKeyDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_LABEL = 10001, ID_KEY_SIZE = 10002, ID_ID = 10003, ID_PRIVATE = 10004, ID_EXTRACTABLE = 10005 };

    CGenerateSymmetricKeyDlg() = default;
    CGenerateSymmetricKeyDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                             const wxSize& size, long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    wxChoice* m_keySizeChoice = nullptr;
    wxStaticText* m_labelCaption = nullptr;
    wxTextCtrl* m_labelText = nullptr;
    wxTextCtrl* m_idText = nullptr;
    wxCheckBox* m_privateCheck = nullptr;
    wxCheckBox* m_extractableCheck = nullptr;
    wxString m_idValue;
    wxString m_labelValue;
    bool m_private = false;
    bool m_extractable = false;
    unsigned long m_bits = 0;

private:
    void CreateControls();
    void OnOkButtonClick(wxCommandEvent& event);
};

// The style of the key, certificate details and object identity dialogs.
constexpr long kKeyDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL;

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideKeyParametersDialog(CWindowUserInterface& ui);
