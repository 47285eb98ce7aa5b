/*
 * Builds dialog fields on a two-column wxGridBagSizer. Every Add method places its items at row
 * m_row and then moves on by one row, so rows appear in the order of the calls. ShowCharacters
 * sizes a text field by a count of characters.
 */
#include "dialog_grid.h"

CDialogGrid::CDialogGrid(wxWindow* parent, wxSizer* into, const wxSizerFlags& place)
    : m_parent(parent), m_grid(new wxGridBagSizer)
{
    // Column 0 holds labels; only column 1 grows when the dialog is resized.
    m_grid->SetCols(2);  // the label and the field; the field column grows
    m_grid->AddGrowableCol(1);
    // From here on the grid belongs to the outer sizer, which deletes it.
    into->Add(m_grid, place);
}

wxStaticText* CDialogGrid::AddText(const wxString& text, int wrap)
{
    wxStaticText* t = new wxStaticText(m_parent, wxID_STATIC, text);
    // The default wrap of -1 leaves the text unwrapped.
    if (wrap > 0)
        t->Wrap(wrap);
    AddWide(t);
    return t;
}

wxStaticText* CDialogGrid::AddNote(const wxString& text, int wrap)
{
    wxStaticText* t = new wxStaticText(m_parent, wxID_STATIC, text);
    if (wrap > 0)
        t->Wrap(wrap);
    // Left-aligned in column 1 with nothing in column 0, so the note starts at the fields' edge.
    m_grid->Add(t, wxGBPosition(m_row, 1), wxDefaultSpan, wxALIGN_LEFT | wxALL, wxSizerFlags::GetDefaultBorder());
    ++m_row;
    return t;
}

wxStaticText* CDialogGrid::AddRow(const wxString& label, wxWindow* control, bool stretch)
{
    wxStaticText* t = new wxStaticText(m_parent, wxID_STATIC, label);
    AddRow(t, control, stretch);
    return t;
}

void CDialogGrid::AddRow(wxWindow* label, wxWindow* control, bool stretch)
{
    const int border = wxSizerFlags::GetDefaultBorder();
    m_grid->Add(label, wxGBPosition(m_row, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL, border);
    // A stretched control gets wxEXPAND and fills the cell; any other keeps its size, left-aligned
    // and vertically centred.
    m_grid->Add(control, wxGBPosition(m_row, 1), wxDefaultSpan,
                (stretch ? wxEXPAND : wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL) | wxALL, border);
    ++m_row;
}

wxStaticText* CDialogGrid::AddRow(const wxString& label, wxSizer* controls)
{
    const int border = wxSizerFlags::GetDefaultBorder();
    wxStaticText* t = new wxStaticText(m_parent, wxID_STATIC, label);
    m_grid->Add(t, wxGBPosition(m_row, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxALL, border);
    // The controls sizer always expands across the field column.
    m_grid->Add(controls, wxGBPosition(m_row, 1), wxDefaultSpan, wxEXPAND | wxALL, border);
    ++m_row;
    return t;
}

void CDialogGrid::AddWide(wxWindow* control)
{
    // A span of one row and two columns.
    m_grid->Add(control, wxGBPosition(m_row, 0), wxGBSpan(1, 2), wxALIGN_CENTER_VERTICAL | wxALL,
                wxSizerFlags::GetDefaultBorder());
    ++m_row;
}

void ShowCharacters(wxTextCtrl* field, int characters)
{
    // One character more than asked for the caret and the field's own margins.
    wxSize text = field->GetTextExtent(wxString('W', static_cast<size_t>(characters) + 1));
    // Only the width is set; a height of -1 keeps the field's default height.
    field->SetMinSize(wxSize(field->GetSizeFromTextSize(text.x).x, -1));
}
