#pragma once
// The objects of the selected device as a tree grouped by class, with a popup
// menu on each object to give it a new label, give it a new ID or delete it.
// Each change is made on the device first and the tree follows only after
// the device accepted it.

#include "command_context.h"
#include "crypto_utils.h"

#include <wx/clntdata.h>
#include <wx/dataview.h>
#include <wx/dialog.h>

// One object item's client data: the object as it was read, raw ID included;
// no handle, every operation finds the object again by class and ID.
class CHSMObject : public wxClientData {
public:
    explicit CHSMObject(const TokenObject& object) : m_object(object) {}
    ~CHSMObject() override = default;

    TokenObject m_object;
};

class CObjectBrowserDlg : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(CObjectBrowserDlg);
    wxDECLARE_EVENT_TABLE();

public:
    enum { ID_TREE = 10100, ID_MENU_DELETE_OBJECT = 6000, ID_MENU_SET_LABEL = 6001, ID_MENU_SET_ID = 6002 };

    CObjectBrowserDlg();
    CObjectBrowserDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                      long style);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);

    // Runs the command of a popup menu item on the selected item, as the
    // user's choice from the menu does.
    void RunMenuCommand(int id);

    wxBoxSizer* m_treeSizer = nullptr;
    wxDataViewTreeCtrl* m_tree = nullptr;
    wxDataViewItem m_privateKeys;
    wxDataViewItem m_publicKeys;
    wxDataViewItem m_symmetricKeys;
    wxDataViewItem m_certificates;
    CCryptoUtils* m_cryptoUtils = nullptr;  // set by the opener, not owned
    CommandContext* m_context = nullptr;    // the command's device and user password; set by the opener

private:
    void Init();
    void CreateControls();
    void AddObject(const TokenObject& object);
    void OnInitDialog(wxInitDialogEvent& event);
    void OnStartEditing(wxDataViewEvent& event);
    void OnItemContextMenu(wxDataViewEvent& event);
    void OnContextMenuCommand(wxCommandEvent& event);
    // The new label or ID the user typed (UTF-8); false when cancelled.
    bool AskNewValue(const wxString& message, const wxString& caption, std::string& value);
};

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideObjectBrowserDialog(CWindowUserInterface& ui);
