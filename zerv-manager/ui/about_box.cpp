#include "about_box.h"

#include "pictures.h"
#include "window_ids.h"
#include "resource_paths.h"
#include "window_user_interface.h"

#include <wx/aboutdlg.h>
#include <wx/generic/aboutdlgg.h>
#include <wx/icon.h>
#include <wx/utils.h>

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
    info.SetLicence(LicenceText(ResourcesDirectory()));
    wxBitmap logo = LoadPicture("logo.png");
    if (logo.IsOk()) {
        wxIcon icon;
        icon.CopyFromBitmap(logo);
        info.SetIcon(icon);
    }
    // The toolkit's own about box in its portable form, which shows every
    // field the same way on every desktop. As GTK's about boxes are, it is
    // not modal: it stays open beside the window until the user closes it.
    wxGenericAboutBox(info, parent);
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
