#include "about_box.h"

#include "pictures.h"
#include "window_ids.h"
#include "resource_paths.h"
#include "window_user_interface.h"

#include <wx/aboutdlg.h>
#include <wx/collpane.h>
#include <wx/display.h>
#include <wx/generic/aboutdlgg.h>
#include <wx/icon.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>

namespace {

// The text without its white space, so that a text wrapped anew is still found.
wxString Squeezed(const wxString& text)
{
    wxString out;
    for (wxUniChar c : text)
        if (!wxIsspace(c))
            out += c;
    return out;
}

// The toolkit's about box wraps the licence's lines a second time, to a third
// of the screen's width, and shows it whole, so that with the libraries'
// licences the box grows taller than the screen once the licence is opened.
// The licence's text goes instead, its lines as written, into a scrolled
// window at most a third of the screen high.
void ShowLicenceAsWritten(wxGenericAboutDialog* dialog, const wxString& licence)
{
    const wxString wanted = Squeezed(licence);
    for (wxWindow* child : dialog->GetChildren()) {
        auto* pane = dynamic_cast<wxCollapsiblePane*>(child);
        if (pane == nullptr)
            continue;
        wxWindow* inner = pane->GetPane();
        for (wxWindow* paneChild : inner->GetChildren()) {
            auto* wrapped = dynamic_cast<wxStaticText*>(paneChild);
            if (wrapped == nullptr || Squeezed(wrapped->GetLabel()) != wanted)
                continue;
            auto* scrolled =
                new wxScrolledWindow(inner, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL);
            auto* text = new wxStaticText(scrolled, wxID_ANY, licence);
            auto* sizer = new wxBoxSizer(wxVERTICAL);
            sizer->Add(text, wxSizerFlags().Border(wxALL, 5));
            scrolled->SetSizer(sizer);
            scrolled->SetScrollRate(10, 10);
            const int display = wxDisplay::GetFromWindow(dialog);
            const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0 : display).GetClientArea();
            const wxSize whole = sizer->GetMinSize();
            const int bar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, scrolled);
            scrolled->SetMinSize(
                wxSize(std::min(whole.x + bar, area.width * 2 / 3), std::min(whole.y + bar, area.height / 3)));
            scrolled->FitInside();
            inner->GetSizer()->Replace(wrapped, scrolled);
            wrapped->Destroy();
            inner->GetSizer()->SetSizeHints(inner);
            pane->InvalidateBestSize();
            dialog->Layout();
            dialog->Fit();
            dialog->CentreOnParent();
            return;
        }
    }
}

}  // namespace

void ShowAboutBox(wxWindow* parent)
{
    // One about box at a time: a second click brings the open one forward.
    for (wxWindow* window : wxTopLevelWindows) {
        auto* open = dynamic_cast<wxGenericAboutDialog*>(window);
        if (open != nullptr && !open->IsBeingDeleted()) {
            open->Raise();
            return;
        }
    }
    wxAboutDialogInfo info;
    info.SetName("Ostrane Device Manager");
    info.SetVersion(_("V") + kProgramVersion);
    info.SetDescription(_("This application allows you to manage any Ostrane device."));
    info.SetCopyright(wxString::FromUTF8("Copyright \u00a9 2026 The Zerv developers"));
    info.SetWebSite(kWebSiteAddress, _("For more information, please visit our website."));
    info.AddDeveloper("The Zerv developers");
    const wxString licence = LicenceText(ResourcesDirectory());
    info.SetLicence(licence);
    wxBitmap logo = LoadPicture("logo.png");
    if (logo.IsOk()) {
        wxIcon icon;
        icon.CopyFromBitmap(logo);
        info.SetIcon(icon);
    }
    // The toolkit's own about box in its portable form, which shows every
    // field the same way on every desktop. As GTK's about boxes are, it is
    // not modal: it stays open beside the window until the user closes it.
    auto* dialog = new wxGenericAboutDialog(info, parent);
    if (!licence.empty())
        ShowLicenceAsWritten(dialog, licence);
    dialog->Show();
}

namespace {

class CAboutBoxWindow : public AboutBox, CWindowDialog {
public:
    using CWindowDialog::CWindowDialog;
    void ShowAbout() override
    {
        wxBusyCursorSuspender idle;
        ShowAboutBox(m_ui.Parent());
    }
};

}  // namespace

void ProvideAboutBox(CWindowUserInterface& ui) { ui.Install<AboutBox, CAboutBoxWindow>(); }
