#pragma once
// A UserInterface that answers from a script and writes down what the body
// showed: each message as "Error: text" or "Notice (title): text", in order.
// It answers the dialogs of the device settings, the one-time codes, the
// object browser and the program's settings; a test of another dialog
// provides its own answer (ui.dialogs.Provide<Dialog>(answer)).

#include "browse_objects_command.h"
#include "command_context.h"
#include "device_settings_command.h"
#include "program_settings_command.h"
#include "two_factor_commands.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class ScriptedUserInterface : public UserInterface,
                              public DeviceSettingsDialog,
                              public OtpEnrolmentDialog,
                              public OneTimeCodesDialog,
                              public ObjectBrowserDialog,
                              public ProgramSettingsDialog {
public:
    ScriptedUserInterface()
    {
        dialogs.Provide<DeviceSettingsDialog>(*this);
        dialogs.Provide<OtpEnrolmentDialog>(*this);
        dialogs.Provide<OneTimeCodesDialog>(*this);
        dialogs.Provide<ObjectBrowserDialog>(*this);
        dialogs.Provide<ProgramSettingsDialog>(*this);
    }
    // An assigned script keeps answering through this object's dialogs.
    ScriptedUserInterface(const ScriptedUserInterface&) = delete;
    ScriptedUserInterface& operator=(const ScriptedUserInterface&) = default;

    std::vector<std::string> shown;      // the messages, in order
    std::vector<std::string> questions;  // the questions asked, "title: text"
    std::vector<bool> destructive;       // per question: its default was No
    std::deque<bool> answers;            // Yes/No per question; none left: No
    std::deque<std::string> files;       // per chooser; none left: cancelled
    std::deque<std::string> passwords;   // per prompt; none left: cancelled
    // What the user password step gives a body that runs it (empty: the user
    // cancelled or the device refused it).
    std::string userPassword;
    // Every password asked for, in order: a prompt's caption, or "user
    // password" for the user password step.
    std::vector<std::string> passwordPrompts;
    std::string page;                                     // the last page shown
    std::function<void(CommandContext&)> settingsDialog;  // what the user does in it
    std::deque<OtpEnrolment> enrolments;                  // per enrolment dialog; none left: cancelled
    std::function<void(CommandContext&)> codesDialog;     // the one-time-code dialog
    std::function<void(CommandContext&)> objectBrowser;   // what the user does in it
    // The settings dialog: what the user changes and saves; false: cancelled.
    std::function<bool(CConfig&, ProgramSettingsAnswer&)> programSettings;

    void ShowError(const wxString& text) override { shown.push_back("Error: " + Utf8(text)); }
    void ShowNotice(const wxString& text, const wxString& title) override
    {
        shown.push_back("Notice (" + Utf8(title) + "): " + Utf8(text));
    }
    bool Ask(const wxString& text, const wxString& title, bool isDestructive) override
    {
        questions.push_back(Utf8(title) + ": " + Utf8(text));
        destructive.push_back(isDestructive);
        return Take(answers, false);
    }
    wxString ChooseFileToSave(const wxString&, const wxString&, const wxString&) override
    {
        return wxString::FromUTF8(Take(files, std::string()));
    }
    wxString ChooseFileToOpen(const wxString&, const wxString&) override
    {
        return wxString::FromUTF8(Take(files, std::string()));
    }
    bool AskPassword(const wxString&, const wxString& caption, std::string& password) override
    {
        passwordPrompts.push_back(Utf8(caption));
        if (passwords.empty())
            return false;
        password = Take(passwords, std::string());
        return true;
    }
    std::string AskUserPassword(CommandContext&) override
    {
        passwordPrompts.push_back("user password");
        return userPassword;
    }
    void ShowPage(const wxString& html) override { page = Utf8(html); }
    void EditDeviceSettings(CommandContext& context) override
    {
        if (settingsDialog)
            settingsDialog(context);
    }
    bool AskOtpEnrolment(OtpEnrolment& answer) override
    {
        if (enrolments.empty())
            return false;
        answer = Take(enrolments, OtpEnrolment());
        return true;
    }
    void ShowOneTimeCodes(CommandContext& context) override
    {
        if (codesDialog)
            codesDialog(context);
    }
    void BrowseObjects(CommandContext& context) override
    {
        if (objectBrowser)
            objectBrowser(context);
    }
    bool AskProgramSettings(CConfig& config, ProgramSettingsAnswer& answer) override
    {
        return programSettings && programSettings(config, answer);
    }

private:
    static std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }
    template <typename T>
    static T Take(std::deque<T>& queue, T otherwise)
    {
        if (queue.empty())
            return otherwise;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};
