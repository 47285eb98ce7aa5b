/*
 * Shows the selected device's objects in a single-selection tree and lets the user relabel, re-ID
 * or delete one object from a popup menu. The opener sets m_context and m_cryptoUtils before
 * ShowModal. OnInitDialog then reads the objects with ReadBrowserObjects and files each one under
 * the container of its class, with an icon and a text built from its fields. A menu choice, or
 * RunMenuCommand, reaches OnContextMenuCommand. It changes a copy of the item's CHSMObject and
 * checks that the device is still the selected one. It then calls ChangeBrowserObject, and the
 * item is updated or removed only when that returns CKR_OK.
 */
#include "object_browser_dlg.h"

#include "browse_objects_command.h"
#include "dialog_pattern.h"
#include "manager_app.h"
#include "pictures.h"
#include "object_browser_actions.h"
#include "result_codes.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/textdlg.h>
#include <wx/utils.h>
#include <wx/valtext.h>

// The dynamic class needs the default constructor, which only runs Init, so Create must follow
// before the dialog is usable.
wxIMPLEMENT_DYNAMIC_CLASS(CObjectBrowserDlg, wxDialog);

// The menu commands are missing here because they are a range of IDs; CreateControls binds them
// with Bind.
wxBEGIN_EVENT_TABLE(CObjectBrowserDlg, wxDialog)
    EVT_INIT_DIALOG(CObjectBrowserDlg::OnInitDialog)
    EVT_DATAVIEW_ITEM_START_EDITING(CObjectBrowserDlg::ID_TREE, CObjectBrowserDlg::OnStartEditing)
    EVT_DATAVIEW_ITEM_CONTEXT_MENU(CObjectBrowserDlg::ID_TREE, CObjectBrowserDlg::OnItemContextMenu)
wxEND_EVENT_TABLE()

namespace {
// The image list's order.
enum { kCertificateImage = 0, kKeyImage = 1, kPrivateKeyImage = 2 };

// Picks the image list index for a class; every class other than certificate and public key,
// symmetric keys included, gets the private-key picture.
int ImageOf(CK_OBJECT_CLASS objectClass)
{
    switch (objectClass) {
    case CKO_CERTIFICATE: return kCertificateImage;
    case CKO_PUBLIC_KEY: return kKeyImage;
    default: return kPrivateKeyImage;
    }
}

// ObjectItemText gives UTF-8, so it is decoded as such for the tree.
wxString ItemText(const TokenObject& object) { return wxString::FromUTF8(ObjectItemText(object)); }

}  // namespace

CObjectBrowserDlg::CObjectBrowserDlg() { Init(); }

CObjectBrowserDlg::CObjectBrowserDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                     const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool CObjectBrowserDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    // When creation fails the dialog is neither resized nor centred.
    if (!CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); }))
        return false;
    // The browser keeps the size it was made with, not the size its sizer asks for.
    SetMinSize(wxDefaultSize);
    SetSize(size);
    Centre();
    return true;
}

void CObjectBrowserDlg::Init()
{
    m_treeSizer = nullptr;
    m_tree = nullptr;
    // Default-constructed items are invalid, so the containers read as unset until CreateControls
    // appends them.
    m_privateKeys = m_publicKeys = m_symmetricKeys = m_certificates = wxDataViewItem();
}

void CObjectBrowserDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    m_treeSizer = new wxBoxSizer(wxVERTICAL);
    top->Add(m_treeSizer, 1, wxEXPAND | wxALL, 5);
    // Single selection lets the menu handlers treat GetSelection as the one item the user clicked.
    m_tree = new wxDataViewTreeCtrl(this, ID_TREE, wxDefaultPosition, wxDefaultSize, wxDV_NO_HEADER | wxDV_SINGLE);
    m_treeSizer->Add(m_tree, 1, wxEXPAND, 0);
    AddOkCancelButtons(this, top);

    // 24x24 images with a mask, room for three; the add order must match kCertificateImage,
    // kKeyImage and kPrivateKeyImage.
    wxImageList* images = new wxImageList(24, 24, true, 3);
    for (const char* name : {"certificate.png", "key.png", "private-key.png"}) {
        wxBitmap bitmap = LoadPicture(name);
        // A missing picture becomes a blank 24x24 bitmap, so the following images keep their
        // indices.
        images->Add(bitmap.IsOk() ? bitmap : wxBitmap(24, 24));
    }
    // AssignImageList hands the list to the tree, which deletes it.
    m_tree->AssignImageList(images);

    // The root text is the same in every language; the four class containers hang under it in this
    // order.
    wxDataViewItem hsm = m_tree->AppendContainer(wxDataViewItem(), "HSM");
    m_privateKeys = m_tree->AppendContainer(hsm, _("Private Keys"));
    m_publicKeys = m_tree->AppendContainer(hsm, _("Public Keys"));
    m_symmetricKeys = m_tree->AppendContainer(hsm, _("Symmetric Keys"));
    m_certificates = m_tree->AppendContainer(hsm, _("Certificates"));

    // The range runs from 6000 to 6002, so it also covers ID_MENU_SET_LABEL (6001); the three IDs
    // must stay adjacent.
    Bind(wxEVT_MENU, &CObjectBrowserDlg::OnContextMenuCommand, this, ID_MENU_DELETE_OBJECT, ID_MENU_SET_ID);
}

// Files the object under the container of its class; any class not listed goes under Symmetric
// Keys. The item keeps its own copy of the object as client data.
void CObjectBrowserDlg::AddObject(const TokenObject& object)
{
    wxDataViewItem container;
    switch (object.objectClass) {
    case CKO_PRIVATE_KEY: container = m_privateKeys; break;
    case CKO_PUBLIC_KEY: container = m_publicKeys; break;
    case CKO_CERTIFICATE: container = m_certificates; break;
    default: container = m_symmetricKeys; break;
    }
    m_tree->AppendItem(container, ItemText(object), ImageOf(object.objectClass), new CHSMObject(object));
}

void CObjectBrowserDlg::OnInitDialog(wxInitDialogEvent& event)
{
    // Skip lets the default dialog initialisation run as well.
    event.Skip();
    // Without the opener's pointers the tree keeps only its empty containers.
    if (m_context == nullptr || m_cryptoUtils == nullptr)
        return;
    std::vector<TokenObject> objects;
    std::string errorText;
    CK_RV rv = ReadBrowserObjects(*m_context, *m_cryptoUtils, objects, errorText);
    // What was read before a failure stays listed.
    for (const TokenObject& object : objects)
        AddObject(object);
    // An empty class cannot be opened: "HSM" is, so the classes are in sight.
    m_tree->Expand(m_tree->GetModel()->GetParent(m_privateKeys));
    // The private keys are opened as well, so the first class's objects show at once.
    m_tree->Expand(m_privateKeys);
    if (rv != CKR_OK) {
        wxString reason = wxGetTranslation(wxString::FromUTF8(errorText));
        // With errorText "X" the reason reads "X (description)"; with an empty errorText it is
        // just "(description)".
        reason += (reason.empty() ? "" : " ") + wxString::Format("(%s)", DescribeResult(rv));
        m_context->ui.ShowError(wxString::Format(_("Failed to read HSM objects: %s"), reason));
    }
}

void CObjectBrowserDlg::OnStartEditing(wxDataViewEvent& event)
{
    // Item texts are made from the objects' fields, never typed.
    event.Veto();
}

void CObjectBrowserDlg::OnItemContextMenu(wxDataViewEvent&)
{
    // The menu acts on the selection, not on the event's item; containers and an empty selection
    // get no menu.
    wxDataViewItem item = m_tree->GetSelection();
    if (!item.IsOk() || m_tree->IsContainer(item))
        return;
    wxMenu menu;
    menu.Append(ID_MENU_SET_LABEL, _("Set new label"));
    menu.Append(ID_MENU_SET_ID, _("Set new ID"));
    menu.Append(ID_MENU_DELETE_OBJECT, _("Delete object"));
    // PopupMenu waits for the choice; the chosen ID comes back as wxEVT_MENU to
    // OnContextMenuCommand through the bound range.
    PopupMenu(&menu);
}

// Sends the same wxEVT_MENU a menu choice sends, through the dialog's handler chain; it acts on
// whatever is selected, so the caller selects the item first.
void CObjectBrowserDlg::RunMenuCommand(int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(this);
    GetEventHandler()->ProcessEvent(event);
}

bool CObjectBrowserDlg::AskNewValue(const wxString& message, const wxString& caption, std::string& value)
{
    // The validator keeps OK from closing with an empty text or with characters outside ASCII.
    wxTextEntryDialog entry(this, message, caption, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    entry.SetTextValidator(wxTextValidator(wxFILTER_EMPTY | wxFILTER_ASCII));
    if (entry.ShowModal() != wxID_OK)
        return false;
    // For ASCII text the UTF-8 bytes are the typed characters themselves.
    value = std::string(entry.GetValue().utf8_str());
    return true;
}

void CObjectBrowserDlg::OnContextMenuCommand(wxCommandEvent& event)
{
    // Without the opener's pointers no command can reach the device.
    if (m_context == nullptr || m_cryptoUtils == nullptr)
        return;
    wxDataViewItem item = m_tree->GetSelection();
    if (!item.IsOk())
        return;
    // Containers carry no CHSMObject, so the cast gives nullptr and the command does nothing.
    CHSMObject* data = dynamic_cast<CHSMObject*>(m_tree->GetItemData(item));
    if (data == nullptr)
        return;
    // Changed on a copy: the item keeps what the device holds until the device accepted the change.
    TokenObject object = data->m_object;
    // Stays kDelete only for the delete entry; the other two entries overwrite it.
    ObjectChange change = ObjectChange::kDelete;
    std::string value;
    switch (event.GetId()) {
    case ID_MENU_DELETE_OBJECT:
        // The object is found again by class and ID, so one without an ID cannot be named for
        // deletion.
        if (object.id.empty()) {
            m_context->ui.ShowError(_("Cannot delete this object, the ID is not set."));
            return;
        }
        // Destructive: No is the default answer.
        if (!m_context->ui.Ask(_("Delete this object permanently. Are you sure?"), _("Confirm delete"), true))
            return;
        break;
    case ID_MENU_SET_LABEL:
        change = ObjectChange::kLabel;
        if (!AskNewValue(_("Please enter the new label of the object"), _("New object label"), value))
            return;
        break;
    case ID_MENU_SET_ID:
        change = ObjectChange::kId;
        if (!AskNewValue(_("Please enter the new ID of the object"), _("New object ID"), value))
            return;
        break;
    // An ID outside the three entries does nothing.
    default: return;
    }
    // The question or the entry took the user's time.
    if (!StillTheSelectedDevice(*m_context)) {
        // It has said so; nothing of this device can be changed any more.
        EndModal(wxID_CANCEL);
        return;
    }
    std::string errorText;
    // The copy, as ChangeBrowserObject leaves it, becomes the item's data below; on failure the
    // item keeps what it had.
    if (ChangeBrowserObject(*m_context, *m_cryptoUtils, change, object, value, errorText) != CKR_OK) {
        // The sentence ends with its own full stop.
        wxString reason = wxGetTranslation(wxString::FromUTF8(errorText));
        // "Object not found." loses its full stop, and the format adds it back once.
        if (reason.EndsWith("."))
            reason.RemoveLast();
        m_context->ui.ShowError(wxString::Format(_("Failed to process request: %s."), reason));
        return;
    }
    if (change == ObjectChange::kDelete) {
        // Deleting the item also drops its CHSMObject, so neither item nor data is used after
        // this.
        m_tree->DeleteItem(item);
        return;
    }
    // The item's data and its text follow the device only after it accepted the change.
    data->m_object = object;
    m_tree->SetItemText(item, ItemText(object));
}

namespace {

// Opens a new browser for each BrowseObjects call. CCryptoUtils lives on this stack frame, so the
// dialog's pointer to it is valid only while ShowModal runs.
class CObjectBrowserWindow : public ObjectBrowserDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void BrowseObjects(CommandContext& context) override
    {
        // The busy cursor is lifted while the user works in the dialog.
        wxBusyCursorSuspender idle;
        CCryptoUtils utils(wxGetApp());
        CObjectBrowserDlg dialog(m_ui.Parent(), kDialogId, _("Object browser"), wxDefaultPosition, wxSize(450, 400),
                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        dialog.m_context = &context;
        dialog.m_cryptoUtils = &utils;
        // ShowModal runs inside WithDialogParent with this dialog.
        m_ui.WithDialogParent(&dialog, [&] { dialog.ShowModal(); });
    }
};

}  // namespace

// Installs CObjectBrowserWindow as the ObjectBrowserDialog of ui.
void ProvideObjectBrowserDialog(CWindowUserInterface& ui) { ui.Install<ObjectBrowserDialog, CObjectBrowserWindow>(); }
