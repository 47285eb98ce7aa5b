/*
 * Builds the layout pieces the sign and verify dialogs share. A field box hangs its grid on the
 * static box's window. Label alignment measures before it resizes, and paths are made absolute
 * against the current directory.
 */
#include "signature_dialog_parts.h"

#include <wx/filename.h>
#include <wx/statline.h>

#include <algorithm>

CFieldBox::CFieldBox(wxDialog* dialog, wxSizer* sizer, const wxString& title)
    : m_box(new wxStaticBoxSizer(wxVERTICAL, dialog, title))
{
    // The box joins the outer sizer before the grid is made, so the grid lays out inside the box.
    sizer->Add(m_box, wxSizerFlags().Expand().Border(wxALL));
    m_grid = std::make_unique<CDialogGrid>(m_box->GetStaticBox(), m_box);
}

wxFilePickerCtrl* NewFilePicker(wxWindow* parent, int id, const wxString& wildcard, long style)
{
    return new wxFilePickerCtrl(parent, id, wxEmptyString, wxEmptyString, wildcard, wxDefaultPosition, wxDefaultSize,
                                style | wxFLP_USE_TEXTCTRL);
}

void AlignLabels(std::initializer_list<wxWindow*> labels)
{
    int width = 0;
    // The first pass finds the widest best size and the second gives every label that width;
    // widths 80, 120 and 95 all become 120.
    for (wxWindow* label : labels)
        width = std::max(width, label->GetBestSize().x);
    for (wxWindow* label : labels)
        label->SetMinSize(wxSize(width, -1));
}

wxButton* AddCloseAndActionButtons(wxDialog* dialog, wxSizer* sizer, int actionId, const wxString& actionLabel)
{
    sizer->Add(new wxStaticLine(dialog, wxID_STATIC), wxSizerFlags().Expand().Border(wxALL));
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxButton(dialog, wxID_CLOSE, _("&Close")), wxSizerFlags().Border(wxALL));
    wxButton* action = new wxButton(dialog, actionId, actionLabel);
    action->SetDefault();
    action->Disable();
    row->Add(action, wxSizerFlags().Border(wxALL));
    sizer->Add(row, wxSizerFlags().Right().Border(wxALL));
    // Escape simulates the wxID_CLOSE button, so it goes through the same handler as "&Close".
    dialog->SetEscapeId(wxID_CLOSE);
    return action;
}

wxString FullPath(const wxString& path)
{
    // An empty path is returned as is rather than being made absolute.
    if (path.empty())
        return path;
    wxFileName name(path);
    // A relative path is resolved against the current working directory: "notes.txt" in /home/u
    // becomes /home/u/notes.txt.
    name.MakeAbsolute();
    return name.GetFullPath();
}
