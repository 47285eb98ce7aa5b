// A library preloaded into an installed Zerv_Manager by the install test: a
// toolkit module that, once the main window has listed the devices, prints the
// device drop-down's entries and the information page's text to standard
// output, one "choice: " and one "page: " line, then the class X holds for
// the main window (WM_CLASS, as "wmclass: NAME.CLASS"), by which a dock matches
// the window to its launcher, and the size of the window's icon (a picture
// the program loads from its resources folder, "icon: WxH" or "icon: none"),
// and closes the window so the program ends as a
// user's close would end it. A message box the program shows is printed as a
// "box: " line (its text) and answered with OK. It reads the windows through
// the toolkit and X only, so it needs nothing of the program's own code.

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/html/htmlwin.h>
#include <wx/modalhook.h>
#include <wx/module.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace {

constexpr long kGiveUpMilliseconds = 30000;

void Collect(wxWindow* window, wxChoice*& choice, wxHtmlWindow*& page)
{
    if (!choice)
        choice = wxDynamicCast(window, wxChoice);
    if (!page)
        page = wxDynamicCast(window, wxHtmlWindow);
    for (wxWindow* child : window->GetChildren())
        Collect(child, choice, page);
}

// The window's WM_CLASS property as X holds it.
wxString WindowClass(wxWindow* top)
{
    GtkWidget* widget = top->GetHandle();
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!window || !GDK_IS_X11_WINDOW(window))
        return "(not an X window)";
    XClassHint hint{};
    if (!XGetClassHint(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hint))
        return "(none)";
    wxString text = wxString::FromUTF8(hint.res_name) + "." + wxString::FromUTF8(hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
    return text;
}

void Print(const char* what, const wxString& text)
{
    wxString line = text;
    line.Replace("\n", " ");
    std::printf("%s: %s\n", what, static_cast<const char*>(line.utf8_str()));
    std::fflush(stdout);
}

class BoxAnswer : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override
    {
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (!box)
            return wxID_NONE;
        Print("box", box->GetMessage());
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

class WindowProbe : public wxModule {
public:
    bool OnInit() override
    {
        if (!wxTheApp)
            return true;
        m_boxes.Register();
        m_started = wxGetLocalTimeMillis();
        wxTheApp->Bind(wxEVT_IDLE, &WindowProbe::OnIdle, this);
        return true;
    }
    void OnExit() override {}

private:
    void OnIdle(wxIdleEvent& event)
    {
        event.Skip();
        if (m_done)
            return;
        for (wxWindow* top : wxTopLevelWindows) {
            if (!top->IsShown())
                continue;
            wxChoice* choice = nullptr;
            wxHtmlWindow* page = nullptr;
            Collect(top, choice, page);
            if (!choice || !page)
                continue;
            // The list and the page are filled together; the page is never
            // empty once the devices were listed.
            bool listed = !page->ToText().empty();
            if (!listed && (wxGetLocalTimeMillis() - m_started).GetValue() < kGiveUpMilliseconds) {
                event.RequestMore();
                return;
            }
            wxString entries;
            for (unsigned i = 0; i < choice->GetCount(); ++i)
                entries += (i ? "," : "") + choice->GetString(i);
            Print("choice", entries);
            Print("page", page->ToText());
            Print("wmclass", WindowClass(top));
            auto* frame = dynamic_cast<wxTopLevelWindow*>(top);
            wxIconBundle icons = frame ? frame->GetIcons() : wxIconBundle();
            wxIcon icon = icons.GetIconCount() > 0 ? icons.GetIconByIndex(0) : wxIcon();
            Print("icon", icon.IsOk() ? wxString::Format("%dx%d", icon.GetWidth(), icon.GetHeight()) : "none");
            m_done = true;
            top->Close(true);
            return;
        }
        event.RequestMore();
    }

    BoxAnswer m_boxes;
    wxLongLong m_started;
    bool m_done = false;
    wxDECLARE_DYNAMIC_CLASS(WindowProbe);
};

wxIMPLEMENT_DYNAMIC_CLASS(WindowProbe, wxModule);

}  // namespace
