/*
 * Asks for the label and ID under which an imported object is stored on the device. Both fields
 * must not be empty and take only the characters of kKeyTextCharacters. Their validators copy the
 * text into m_labelValue and m_idValue when OK closes the dialog. CObjectIdentityWindow opens a
 * dialog for each AskObjectIdentity call, replaces the header when one is given, and returns both
 * values as UTF-8 only after wxID_OK.
 */
#include "object_identity_dlg.h"

#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "import_commands.h"
#include "key_generation_dlg.h"  // kKeyTextCharacters, kKeyDialogStyle
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/valtext.h>

wxIMPLEMENT_DYNAMIC_CLASS(CObjectIdentityDlg, wxDialog);

namespace {

// The width the header wraps at, used both when it is made and when SetHeader replaces it.
constexpr int kHeaderWrap = 350;

// The characters a 20-byte ID shows as: "0x" and 40 digits, the key ID that
// certificate tools give keys.
constexpr int kShownIdCharacters = 42;

// A field that must not be empty and takes only ASCII letters and digits
// (listed one by one, so that the locale's idea of a letter does not count),
// at most maxLength of them; it shows at least shown characters.
wxTextCtrl* IdentityField(wxWindow* parent, int id, wxString* target, int maxLength, int shown)
{
    // The validator is bound to target, so the accepted text lands in the member when OK transfers
    // the data.
    wxTextValidator validator(wxFILTER_EMPTY | wxFILTER_INCLUDE_CHAR_LIST, target);
    validator.SetCharIncludes(kKeyTextCharacters);
    wxTextCtrl* field = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, validator);
    // The length cap applies while typing; the shown width is only the control's size.
    field->SetMaxLength(maxLength);
    ShowCharacters(field, shown);
    return field;
}

}  // namespace

CObjectIdentityDlg::CObjectIdentityDlg() : m_header(nullptr), m_labelText(nullptr), m_idText(nullptr) {}

CObjectIdentityDlg::CObjectIdentityDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                       const wxSize& size, long style)
    : CObjectIdentityDlg()
{
    Create(parent, id, caption, pos, size, style);
}

bool CObjectIdentityDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CObjectIdentityDlg::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    CDialogGrid grid(this, top);
    m_header = grid.AddText(_("Provide the label and ID for the X509 certificate. The ID should match the key ID."),
                            kHeaderWrap);
    // The label field shows all 32 characters it can take.
    m_labelText = IdentityField(this, ID_LABEL, &m_labelValue, kMaxLength, kMaxLength);
    grid.AddRow(_("Label:"), m_labelText);
    // The ID field takes up to kMaxIdLength characters but is sized for 42, the common 20-byte key
    // ID.
    m_idText = IdentityField(this, ID_ID, &m_idValue, kMaxIdLength, kShownIdCharacters);
    grid.AddRow(_("ID:"), m_idText);
    AddOkCancelButtons(this, top);
}

void CObjectIdentityDlg::SetHeader(const wxString& text)
{
    m_header->SetLabel(text);
    // SetLabel replaces the wrapped text, so it is wrapped again; SetSizeHints then fits the
    // dialog to the new header height.
    m_header->Wrap(kHeaderWrap);
    GetSizer()->SetSizeHints(this);
}

namespace {

class CObjectIdentityWindow : public ObjectIdentityDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    bool AskObjectIdentity(const wxString& header, std::string& label, std::string& id) override
    {
        wxBusyCursorSuspender idle;
        CObjectIdentityDlg dialog(m_ui.Parent(), kDialogId, _("Object Identity"), wxDefaultPosition, wxSize(400, 300),
                                  kKeyDialogStyle);
        // An empty header keeps the default explanation.
        if (!header.empty())
            dialog.SetHeader(header);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        // Read only after wxID_OK, when the validators have filled the members.
        label = std::string(dialog.m_labelValue.utf8_str());
        id = std::string(dialog.m_idValue.utf8_str());
        return true;
    }
};

}  // namespace

void ProvideObjectIdentityDialog(CWindowUserInterface& ui)
{
    ui.Install<ObjectIdentityDialog, CObjectIdentityWindow>();
}
