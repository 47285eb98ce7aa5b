#pragma once
// The fields of a dialog on one aligned grid: labels in the first column,
// controls in the second (the one that grows with the dialog), explanations
// and lone check boxes across both, so every row starts at one left edge and
// every field at another. Each cell has the toolkit's standard border.

#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class CDialogGrid {
public:
    // The grid is added to `into` as `place` says: by default expanding, with
    // a standard border; a grid that must stay as narrow as its fields (a
    // dialog of one short choice) is placed centred instead.
    CDialogGrid(wxWindow* parent, wxSizer* into, const wxSizerFlags& place = wxSizerFlags(1).Expand().Border(wxALL));

    // A text across both columns, wrapped at `wrap` pixels when given.
    wxStaticText* AddText(const wxString& text, int wrap = -1);
    // A text in the field column only, beside no label: the explanation of
    // the field on the next row, starting at the fields' edge.
    wxStaticText* AddNote(const wxString& text, int wrap = -1);
    // A label and its control on one row; a stretched control fills the
    // column, another keeps its size at the column's left edge.
    wxStaticText* AddRow(const wxString& label, wxWindow* control, bool stretch = true);
    void AddRow(wxWindow* label, wxWindow* control, bool stretch = true);
    // A label and several controls side by side in the field column.
    wxStaticText* AddRow(const wxString& label, wxSizer* controls);
    // A control across both columns.
    void AddWide(wxWindow* control);

    wxGridBagSizer* Sizer() const { return m_grid; }

private:
    wxWindow* m_parent;
    wxGridBagSizer* m_grid;
    int m_row = 0;
};

// The width of a text field that shows `characters` wide characters whole.
void ShowCharacters(wxTextCtrl* field, int characters);
