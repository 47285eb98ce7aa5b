#pragma once
// The UserInterface of the real windows: message boxes (ui/message_boxes),
// file choosers, password prompts and the information page of the main
// window. The busy cursor of a running command is lifted while a box waits
// for the user.

#include "command_context.h"

#include <functional>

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
    void EditDeviceSettings(CommandContext& context) override;
    bool AskOtpEnrolment(OtpEnrolment& answer) override;
    void ShowOneTimeCodes(CommandContext& context) override;
    void BrowseObjects(CommandContext& context) override;
    void EditFido2Settings() override;
    void ShowAbout() override;
    bool OpenInBrowser(const std::string& address) override;
    void SignFiles(CommandContext& context, const std::vector<SigningCertificate>& certificates) override;
    void VerifyFiles(const wxString& signaturePath) override;
    bool AskKeyParameters(KeyRequest& request) override;
    bool AskCertificateDetails(CertificateDetails& details) override;
    bool AskObjectIdentity(const wxString& header, std::string& label, std::string& id) override;
    bool AskAlphanumeric(const wxString& message, const wxString& caption, std::string& text) override;
    void ManageBackupDomain(CommandContext& context) override;
    bool AskProgramSettings(CConfig& config, ProgramSettingsAnswer& answer) override;
    bool RunJobInBackground(const wxString& progressText, std::function<void(JobResult&)> work,
                            std::function<void(UserInterface&, const JobResult&)> done) override;
    void ShowStop(const wxString& text) override;
    bool RunFirmwareUpdate(const std::string& serial) override;

private:
    // Runs a dialog of the command with its messages given to the dialog.
    void WithDialogParent(wxWindow* dialog, const std::function<void()>& run);
    CMainWindow* m_window;
    wxWindow* m_parent;
};
