#pragma once
// What the body of a main-window command sees, and the one provider scope it
// runs in. Light on purpose: no window headers, so command bodies build and
// run without windows (the core tests drive them with a scripted
// UserInterface against the device emulator).

#include "logtarget.h"

#include <p11-kit/pkcs11.h>

#include <wx/dynlib.h>
#include <wx/string.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

struct CommandContext;
class CConfig;

// The outcome of a job that ran in the background.
struct JobResult {
    bool ok = false;
    std::string message;  // UTF-8: the error text on failure
    std::string payload;  // what the job made (a public key as PEM)
};

// Where a body finds a feature's dialog. Each dialog is an interface of its
// own, declared beside its command (commands/*.h): the window provides its
// implementations (beside the dialogs in ui/), a test its scripted answers.
// Find gives null when none was provided: without windows there is no
// dialog, and the body goes on as if the user had closed or cancelled it.
class DialogProvider {
public:
    DialogProvider() = default;
    // The dialogs provided are the user interface's own: a copy provides
    // none, and an assignment keeps what this one provides.
    DialogProvider(const DialogProvider&) {}
    DialogProvider& operator=(const DialogProvider&) { return *this; }

    // Find<Dialog>() answers with implementation, which outlives this provider.
    template <typename Dialog>
    void Provide(Dialog& implementation)
    {
        m_dialogs[std::type_index(typeid(Dialog))] = &implementation;
    }
    template <typename Dialog>
    Dialog* Find() const
    {
        auto found = m_dialogs.find(std::type_index(typeid(Dialog)));
        return found == m_dialogs.end() ? nullptr : static_cast<Dialog*>(found->second);
    }

private:
    std::map<std::type_index, void*> m_dialogs;
};

// The things a command body asks of the person at the screen: messages,
// questions, file choices, passwords, jobs in the background, the page and
// the browser, and the features' dialogs through dialogs. The window's
// implementation shows the message boxes, choosers and dialogs; a test's
// implementation answers from a script.
class UserInterface {
public:
    virtual ~UserInterface() = default;
    // "Error", exclamation icon, OK.
    virtual void ShowError(const wxString& text) = 0;
    // Information icon, OK; the title is empty unless one is given.
    virtual void ShowNotice(const wxString& text, const wxString& title = wxString()) = 0;
    // Yes and No; true only for Yes. A destructive question (it deletes or
    // overwrites what is on the device) has No as its default answer.
    virtual bool Ask(const wxString& text, const wxString& title, bool destructive) = 0;
    // The path chosen, or empty when the user cancelled.
    virtual wxString ChooseFileToSave(const wxString& message, const wxString& defaultName, const wxString& filter) = 0;
    virtual wxString ChooseFileToOpen(const wxString& message, const wxString& filter) = 0;
    // Masked input; false when cancelled. The password is UTF-8.
    virtual bool AskPassword(const wxString& message, const wxString& caption, std::string& password) = 0;
    // The user password step that a body runs itself, after its own dialogs:
    // the verified user password of the command's device (cached, or asked
    // and checked by a login), UTF-8; empty when the user cancelled or the
    // device refused it (it has said so). Without windows there is none.
    virtual std::string AskUserPassword(CommandContext& context)
    {
        (void)context;
        return std::string();
    }
    // Replaces the information page (HTML).
    virtual void ShowPage(const wxString& html) = 0;
    // Hands an address to the default browser; only an https address ever
    // gets there. False when it was refused or no browser started.
    virtual bool OpenInBrowser(const std::string& address)
    {
        (void)address;
        return false;
    }

    // A prompt for a non-empty text of letters and digits (UTF-8); false when
    // cancelled.
    virtual bool AskAlphanumeric(const wxString& message, const wxString& caption, std::string& text)
    {
        (void)message;
        (void)caption;
        (void)text;
        return false;
    }
    // Runs work in the background behind a progress dialog with this text,
    // with the device marked busy; done runs afterwards on this thread with
    // the user interface to report through. False (and it has said so) when
    // the job could not be started. Without windows the work runs here and
    // now, its exceptions caught like a worker's.
    virtual bool RunJobInBackground(const wxString& progressText, std::function<void(JobResult&)> work,
                                    std::function<void(UserInterface&, const JobResult&)> done)
    {
        (void)progressText;
        JobResult result;
        try {
            work(result);
        } catch (const std::exception& e) {
            result.ok = false;
            result.message = e.what();
        }
        done(*this, result);
        return true;
    }

    // "Error", the error (stop) icon, OK.
    virtual void ShowStop(const wxString& text) { ShowError(text); }

    // The dialogs of the features that this user interface answers.
    DialogProvider dialogs;
};

// A body's whole world: the selected device's slot and token information
// (both found inside the command's provider scope), the passwords of the
// command's password steps, and the user interface.
struct CommandContext {
    explicit CommandContext(UserInterface& userInterface) : ui(userInterface) {}
    ~CommandContext();  // wipes the passwords
    CommandContext(const CommandContext&) = delete;
    CommandContext& operator=(const CommandContext&) = delete;

    UserInterface& ui;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO tokenInfo = {};
    std::string serial;  // as the device list shows it
    // How many devices the list shows: with more than one, every question and
    // password prompt names the device it is for.
    size_t listedDevices = 0;
    std::string userPassword;   // UTF-8, verified, when the command asks for it
    std::string adminPassword;  // UTF-8, as typed, when the command asks for it
    // The manager's log, for every utility object the body builds (null:
    // nothing is logged).
    ostra::ILogTarget* log = nullptr;
    // The update server of the settings: its base address and the CA bundle
    // its certificate must chain to (empty: the system's trust store).
    std::string updateServer;
    std::string updateServerCA;
    // Set by a body after it changed what its row says it may change (the
    // row's CommandChanges: what the page shows of the device, or the
    // provider): the runner reads that again.
    bool changed = false;
    // Set by a body when a login with the cached user password was refused.
    bool userPasswordRefused = false;
    // Set by StillTheSelectedDevice when the device went away during the
    // command (it has said so): the runner refreshes the list.
    bool deviceGone = false;

    // The program's settings and the loaded provider's handle, for the rows
    // that change them (null in a body that has no use for them).
    CConfig* config = nullptr;
    wxDllType* providerLibrary = nullptr;
    // Set by a body whose remaining work must run with no provider scope open
    // (signing through a context of its own, which initializes and finalizes
    // the provider): the runner calls it once the command's scope has ended,
    // when the body found the device and it did not go away.
    std::function<void(CommandContext&)> afterProviderScope;
};

// Before a call that deletes or overwrites what is on the device, and after
// the user took time to answer: true when the command's slot still holds the
// selected device. Otherwise it says "The selected device is no longer
// connected.", sets deviceGone and nothing may be sent.
bool StillTheSelectedDevice(CommandContext& context);

// The user password step of a row that runs it after its dialog
// (CommandStep::kUserPasswordAfterDialog): asks the user interface for the
// verified user password into context.userPassword. False when there is none
// (cancelled or refused, already said): the body ends without a further word.
bool UserPasswordStep(CommandContext& context);

// Zeroes and empties a text that held a password or a private key.
void WipeText(std::string& text);

// One provider scope: C_Initialize(NULL) when it is the outermost scope of the
// process, C_Finalize(NULL) when the last open scope ends (a background job's
// scope may outlive the command that started it). A scope opened
// while another is open (a step that needs the provider inside a command)
// joins it and can never finalize it.
class CProviderScope {
public:
    CProviderScope();
    ~CProviderScope();
    CProviderScope(const CProviderScope&) = delete;
    CProviderScope& operator=(const CProviderScope&) = delete;

    // The outermost scope's C_Initialize result (CKR_OK for a joined scope).
    CK_RV InitializeResult() const { return m_result; }
    bool Outermost() const { return m_outermost; }
    static bool IsOpen();

private:
    CK_RV m_result = CKR_OK;
    bool m_outermost = false;
    bool m_counted = false;
};

// Inside a provider scope: the slot of the listed token whose serial number
// (as the device list shows it) is serial, with its token information. False
// when no listed token has it: the device is gone or the set has changed.
bool FindSlotBySerial(const std::string& serial, CK_SLOT_ID& slot, CK_TOKEN_INFO& info);
