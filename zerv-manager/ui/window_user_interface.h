#pragma once
// The UserInterface of the real windows: message boxes (ui/message_boxes),
// file choosers, password prompts and the information page of the main
// window, and the features' dialogs, each provided by the file of its dialog
// (a Provide...Dialog function). The busy cursor of a running command is
// lifted while a box waits for the user.

#include "command_context.h"

#include <functional>
#include <memory>
#include <vector>

class CMainWindow;
class wxWindow;

class CWindowUserInterface : public UserInterface {
public:
    // parent: the window the boxes belong to (the main window or a dialog).
    CWindowUserInterface(CMainWindow* window, wxWindow* parent);

    void ShowError(const wxString& text) override;
    void ShowNotice(const wxString& text, const wxString& title) override;
    bool Ask(const wxString& text, const wxString& title, bool destructive) override;
    wxString ChooseFileToSave(const wxString& message, const wxString& defaultName, const wxString& filter) override;
    wxString ChooseFileToOpen(const wxString& message, const wxString& filter) override;
    bool AskPassword(const wxString& message, const wxString& caption, std::string& password) override;
    std::string AskUserPassword(CommandContext& context) override;
    void ShowPage(const wxString& html) override;
    bool OpenInBrowser(const std::string& address) override;
    bool AskAlphanumeric(const wxString& message, const wxString& caption, std::string& text) override;
    bool RunJobInBackground(const wxString& progressText, std::function<void(JobResult&)> work,
                            std::function<void(UserInterface&, const JobResult&)> done) override;
    void ShowStop(const wxString& text) override;

    // For the dialogs' implementations: the window the dialog belongs to,
    // the main window, and a run of the dialog with the messages of its
    // work given to the dialog.
    wxWindow* Parent() const { return m_parent; }
    CMainWindow* Window() const { return m_window; }
    void WithDialogParent(wxWindow* dialog, const std::function<void()>& run);

    // Makes the implementation (constructed with this user interface), keeps
    // it as long as this user interface and provides it as Dialog.
    template <typename Dialog, typename Implementation>
    void Install()
    {
        auto implementation = std::make_shared<Implementation>(*this);
        dialogs.Provide<Dialog>(*implementation);
        m_implementations.push_back(implementation);
    }

private:
    CMainWindow* m_window;
    wxWindow* m_parent;
    std::vector<std::shared_ptr<void>> m_implementations;
};

// The base of a dialog's window implementation: the user interface it
// belongs to.
class CWindowDialog {
public:
    explicit CWindowDialog(CWindowUserInterface& ui) : m_ui(ui) {}

protected:
    CWindowUserInterface& m_ui;
};
