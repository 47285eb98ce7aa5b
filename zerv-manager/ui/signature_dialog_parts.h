#pragma once
// What the sign and verify file dialogs build alike: their boxes of fields,
// the file pickers, the row of "&Close" and the dialog's own action button,
// and the full path of a picked file.

#include "dialog_grid.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filepicker.h>
#include <wx/sizer.h>

#include <initializer_list>
#include <memory>

// A static box of fields under sizer, with its grid: controls of the box
// take Parent() as their parent.
class CFieldBox {
public:
    CFieldBox(wxDialog* dialog, wxSizer* sizer, const wxString& title);
    wxWindow* Parent() const { return m_box->GetStaticBox(); }
    CDialogGrid& Grid() { return *m_grid; }

private:
    wxStaticBoxSizer* m_box;
    std::unique_ptr<CDialogGrid> m_grid;
};

// A file picker with a text field; style adds the open or save flags.
wxFilePickerCtrl* NewFilePicker(wxWindow* parent, int id, const wxString& wildcard, long style);

// The labels of the first column of several boxes get one width, so every
// field of the dialog starts at one left edge.
void AlignLabels(std::initializer_list<wxWindow*> labels);

// A static line and, side by side, "&Close" (which Escape presses too) and
// the action button (the default, disabled until there is something to act on).
wxButton* AddCloseAndActionButtons(wxDialog* dialog, wxSizer* sizer, int actionId, const wxString& actionLabel);

// The path as an absolute, normalised full path; empty stays empty.
wxString FullPath(const wxString& path);

// The sign and verify dialogs have no close box: "&Close" ends them.
constexpr long kFileDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL;
