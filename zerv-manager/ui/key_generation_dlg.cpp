/*
 * Builds the three dialogs that ask for a new key's parameters: RSA key pair, EC key pair and
 * symmetric key. KeyDialogLayout gives them the same layout and binds the label and ID fields to
 * validators that store the text in m_labelValue and m_idValue. The EC and symmetric dialogs copy
 * their choices into members in their own OK handlers. The RSA values are read from its controls
 * after the dialog closes. CKeyParametersWindow picks the dialog by the request's kind, shows it
 * modally and fills the KeyRequest, returning false on Cancel.
 */
#include "key_generation_dlg.h"

#include "crypto_utils.h"
#include "dialog_grid.h"
#include "dialog_pattern.h"
#include "key_generation_commands.h"
#include "window_user_interface.h"
#include "window_ids.h"

#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/valtext.h>

#include <optional>

// The characters a label or ID may contain in the RSA and symmetric dialogs: ASCII letters and
// digits only.
const char* const kKeyTextCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Registers each of the three classes for wxWidgets runtime type information.
wxIMPLEMENT_DYNAMIC_CLASS(CGenerateKeyPairDlg, wxDialog);
wxIMPLEMENT_DYNAMIC_CLASS(CGenerateECKeyPairDlg, wxDialog);
wxIMPLEMENT_DYNAMIC_CLASS(CGenerateSymmetricKeyDlg, wxDialog);

// The EC dialog rebuilds its bit list when the curve changes. It and the symmetric dialog handle
// OK themselves, while the RSA dialog keeps wxDialog's default handling.
wxBEGIN_EVENT_TABLE(CGenerateECKeyPairDlg, wxDialog)
    EVT_CHOICE(CGenerateECKeyPairDlg::ID_CURVE, CGenerateECKeyPairDlg::OnCurveSelected)
    EVT_BUTTON(wxID_OK, CGenerateECKeyPairDlg::OnOkButtonClick)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(CGenerateSymmetricKeyDlg, wxDialog)
    EVT_BUTTON(wxID_OK, CGenerateSymmetricKeyDlg::OnOkButtonClick)
wxEND_EVENT_TABLE()

namespace {
// The layout all three share: the explanation, the dialogs' grid (each
// control with its caption on the left), then the OK and Cancel row.
class KeyDialogLayout {
public:
    // The top sizer is set on the dialog at once, and every later line, the grid and the buttons
    // go into it in order.
    explicit KeyDialogLayout(wxDialog* dialog) : m_dialog(dialog), m_top(new wxBoxSizer(wxVERTICAL))
    {
        dialog->SetSizer(m_top);
    }
    void Explain(const wxString& text, int wrap = -1)
    {
        wxStaticText* line = new wxStaticText(m_dialog, wxID_STATIC, text);
        if (wrap > 0)
            line->Wrap(wrap);
        m_top->Add(line, wxSizerFlags().Expand().Border(wxALL));
    }
    // The grid is created on first use, so Explain lines added before the first Row sit above it
    // and any added after it sit below.
    wxStaticText* Row(const wxString& caption, wxWindow* control)
    {
        // The grid follows the explanation lines above it.
        if (!m_grid)
            m_grid.emplace(m_dialog, m_top);
        return m_grid->AddRow(caption, control);
    }
    // A label or ID field that must not be empty; with an allowed list only
    // those characters can be typed and OK refuses any other.
    wxTextCtrl* TextField(int id, wxString* target, const char* allowed, int maxLength)
    {
        // wxFILTER_EMPTY refuses an empty field on validation, and the character list is added
        // only when one is given. The validator writes the text into target on
        // TransferDataFromWindow.
        wxTextValidator validator(wxFILTER_EMPTY | (allowed != nullptr ? wxFILTER_INCLUDE_CHAR_LIST : 0), target);
        if (allowed != nullptr)
            validator.SetCharIncludes(allowed);
        // The control keeps its own copy of the validator, so the local one may go out of scope.
        wxTextCtrl* field = new wxTextCtrl(m_dialog, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, validator);
        // A length of 0 or less leaves the field unlimited, as for the ID field.
        if (maxLength > 0)
            field->SetMaxLength(maxLength);
        return field;
    }
    wxCheckBox* Check(int id, bool ticked)
    {
        wxCheckBox* box = new wxCheckBox(m_dialog, id, wxEmptyString);
        box->SetValue(ticked);
        return box;
    }
    // The rows the RSA and symmetric dialogs share below their size: label
    // (at most 32 characters) and ID from the allowed list, then the flags.
    template <typename Dialog>
    void LabelIdAndFlags(Dialog* dialog, int labelId, int idId, int privateId, int extractableId)
    {
        // The label is limited to 32 characters and the ID is unlimited. Both accept only
        // kKeyTextCharacters.
        dialog->m_labelText = TextField(labelId, &dialog->m_labelValue, kKeyTextCharacters, 32);
        dialog->m_labelCaption = Row(_("Key label:"), dialog->m_labelText);
        dialog->m_idText = TextField(idId, &dialog->m_idValue, kKeyTextCharacters, 0);
        Row(_("Key ID:"), dialog->m_idText);
        Flags(dialog, privateId, extractableId);
    }
    // "Private" ticked, "Extractable" not.
    template <typename Dialog>
    void Flags(Dialog* dialog, int privateId, int extractableId)
    {
        dialog->m_privateCheck = Check(privateId, true);
        Row(_("Private"), dialog->m_privateCheck);
        dialog->m_extractableCheck = Check(extractableId, false);
        Row(_("Extractable"), dialog->m_extractableCheck);
        // The OK and Cancel row is added here, so Flags has to be the last call that adds rows to
        // a dialog.
        AddOkCancelButtons(m_dialog, m_top);
    }

private:
    wxDialog* m_dialog;
    wxBoxSizer* m_top;
    // Empty until the first Row call.
    std::optional<CDialogGrid> m_grid;
};

}  // namespace

// --- RSA -------------------------------------------------------------------

CGenerateKeyPairDlg::CGenerateKeyPairDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                         const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool CGenerateKeyPairDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                 const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CGenerateKeyPairDlg::CreateControls()
{
    KeyDialogLayout layout(this);
    layout.Explain(_("Please specify the RSA key pair size, label, ID and attributes to use."));
    // The text and the value both start at the default size, and the spin keeps its value within
    // the RSA min..max range.
    m_keySizeSpin = new wxSpinCtrl(this, ID_KEY_SIZE, wxString::Format("%d", kRsaDefaultBits), wxDefaultPosition,
                                   wxDefaultSize, wxSP_ARROW_KEYS, kRsaMinBits, kRsaMaxBits, kRsaDefaultBits);
    m_keySizeSpin->SetToolTip(_("Key size must be a multiple of 8"));
    layout.Row(_("Key size (bits):"), m_keySizeSpin);
    layout.LabelIdAndFlags(this, ID_LABEL, ID_ID, ID_PRIVATE, ID_EXTRACTABLE);
}

// --- EC --------------------------------------------------------------------

CGenerateECKeyPairDlg::CGenerateECKeyPairDlg(wxWindow* parent, wxWindowID id, const wxString& caption,
                                             const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool CGenerateECKeyPairDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                   const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CGenerateECKeyPairDlg::CreateControls()
{
    KeyDialogLayout layout(this);
    layout.Explain(_("Select the EC Key Pair Attributes"));
    // Wrapped at 400 pixels.
    layout.Explain(_("Note: these are the curves supported by the Zerv"), 400);
    m_curveChoice = new wxChoice(this, ID_CURVE);
    // Family names are translated for display. The choice's index is the family number compared
    // against kEcCurves below.
    for (size_t i = 0; i < kEcFamilyCount; ++i)
        m_curveChoice->Append(wxGetTranslation(kEcFamilies[i]));
    layout.Row(_("Select curve"), m_curveChoice);
    m_bitsChoice = new wxChoice(this, ID_BITS);
    layout.Row(_("Select bits"), m_bitsChoice);
    // Unlike in the other two dialogs, the EC label and ID take any characters and have no length
    // limit.
    layout.Row(_("Key label"), layout.TextField(ID_LABEL, &m_labelValue, nullptr, 0));
    layout.Row(_("Key ID"), layout.TextField(ID_ID, &m_idValue, nullptr, 0));
    layout.Flags(this, ID_PRIVATE, ID_EXTRACTABLE);

    // The sizes of the first family, before the dialog is shown.
    m_curveChoice->SetSelection(0);
    // Sending a choice event through the handler fills the bit list for family 0, just as a user's
    // choice would.
    wxCommandEvent selected(wxEVT_CHOICE, ID_CURVE);
    selected.SetEventObject(m_curveChoice);
    selected.SetInt(0);
    GetEventHandler()->ProcessEvent(selected);
}

void CGenerateECKeyPairDlg::OnCurveSelected(wxCommandEvent&)
{
    // The selection index is compared with each curve's family, so the order of kEcFamilies has to
    // match the family numbers in kEcCurves.
    int family = m_curveChoice->GetSelection();
    m_bitsChoice->Clear();
    for (size_t i = 0; i < kEcCurveCount; ++i)
        if (kEcCurves[i].family == family)
            m_bitsChoice->Append(wxString::Format("%d", kEcCurves[i].bits));
    // Selects the first size when any exists. With none, OK later parses an empty string and
    // m_bits stays 0.
    if (!m_bitsChoice->IsEmpty())
        m_bitsChoice->SetSelection(0);
}

void CGenerateECKeyPairDlg::OnOkButtonClick(wxCommandEvent&)
{
    // Validate runs the text validators (not empty, and allowed characters where a list is set).
    // TransferDataFromWindow then stores the texts. If either fails, the dialog stays open.
    if (!Validate() || !TransferDataFromWindow())
        return;
    m_curveIndex = m_curveChoice->GetSelection();
    m_bits = 0;
    // Parses the selected size, so "384" gives 384. A failed parse leaves the 0 set just above.
    m_bitsChoice->GetStringSelection().ToULong(&m_bits);
    m_private = m_privateCheck->GetValue();
    m_extractable = m_extractableCheck->GetValue();
    EndModal(wxID_OK);
}

// --- Symmetric -------------------------------------------------------------

CGenerateSymmetricKeyDlg::CGenerateSymmetricKeyDlg(wxWindow* parent, wxWindowID id, const wxString& caption,
                                                   const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool CGenerateSymmetricKeyDlg::Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                      const wxSize& size, long style)
{
    return CreateDialogWindow(this, parent, id, caption, pos, size, style, [this] { CreateControls(); });
}

void CGenerateSymmetricKeyDlg::CreateControls()
{
    KeyDialogLayout layout(this);
    layout.Explain(_("Please specify the key size, label, ID and attributes to use."));
    m_keySizeChoice = new wxChoice(this, ID_KEY_SIZE);
    // Only 128 and 256 are offered, with 256 preselected.
    m_keySizeChoice->Append("128");
    m_keySizeChoice->Append("256");
    m_keySizeChoice->SetStringSelection("256");
    layout.Row(_("Key size (bits):"), m_keySizeChoice);
    layout.LabelIdAndFlags(this, ID_LABEL, ID_ID, ID_PRIVATE, ID_EXTRACTABLE);
}

void CGenerateSymmetricKeyDlg::OnOkButtonClick(wxCommandEvent&)
{
    if (!Validate() || !TransferDataFromWindow())
        return;
    m_bits = 0;
    // The selected string becomes the bit count, so "256" gives 256.
    m_keySizeChoice->GetStringSelection().ToULong(&m_bits);
    m_private = m_privateCheck->GetValue();
    m_extractable = m_extractableCheck->GetValue();
    EndModal(wxID_OK);
}

namespace {

// What the EC and symmetric dialogs hand back alike.
template <typename Dialog>
void ReadKeyDialog(const Dialog& dialog, KeyRequest& request)
{
    // m_bits is unsigned long and is narrowed to int for the request.
    request.bits = static_cast<int>(dialog.m_bits);
    request.label = std::string(dialog.m_labelValue.utf8_str());
    request.id = std::string(dialog.m_idValue.utf8_str());
    request.isPrivate = dialog.m_private;
    request.extractable = dialog.m_extractable;
}

// Implements KeyParametersDialog. Only the request's kind is read before a dialog is shown, and
// the other fields are filled only on OK.
class CKeyParametersWindow : public KeyParametersDialog, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    bool AskKeyParameters(KeyRequest& request) override
    {
        // The caller's busy cursor is suspended while a dialog waits for the user.
        wxBusyCursorSuspender idle;
        switch (request.kind) {
        case KeyRequest::Kind::kRsa: {
            CGenerateKeyPairDlg dialog(m_ui.Parent(), kDialogId, _("Generate RSA Key Pair"), wxDefaultPosition,
                                       wxSize(400, 300), kKeyDialogStyle);
            if (dialog.ShowModal() != wxID_OK)
                return false;
            // Read from the controls after the dialog closes. Its label and ID texts were
            // transferred by wxDialog's default OK handling.
            request.bits = dialog.m_keySizeSpin->GetValue();
            request.label = std::string(dialog.m_labelValue.utf8_str());
            request.id = std::string(dialog.m_idValue.utf8_str());
            request.isPrivate = dialog.m_privateCheck->GetValue();
            request.extractable = dialog.m_extractableCheck->GetValue();
            return true;
        }
        case KeyRequest::Kind::kEc: {
            CGenerateECKeyPairDlg dialog(m_ui.Parent(), kDialogId, _("Generate EC Key Pair"), wxDefaultPosition,
                                         wxSize(400, 300), kKeyDialogStyle);
            if (dialog.ShowModal() != wxID_OK)
                return false;
            // The family is the curve choice's index, and the bits come through ReadKeyDialog.
            request.family = dialog.m_curveIndex;
            ReadKeyDialog(dialog, request);
            return true;
        }
        case KeyRequest::Kind::kSymmetric: {
            CGenerateSymmetricKeyDlg dialog(m_ui.Parent(), kDialogId, _("Generate Symmetric Key"), wxDefaultPosition,
                                            wxSize(400, 300), kKeyDialogStyle);
            if (dialog.ShowModal() != wxID_OK)
                return false;
            ReadKeyDialog(dialog, request);
            return true;
        }
        }
        // Reached only for a kind outside the three cases above.
        return false;
    }
};

}  // namespace

// Installs CKeyParametersWindow in ui as the implementation of KeyParametersDialog.
void ProvideKeyParametersDialog(CWindowUserInterface& ui) { ui.Install<KeyParametersDialog, CKeyParametersWindow>(); }
