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
#include <string>
#include <vector>

struct CommandContext;
class CConfig;

// What a key dialog asks for. Label and ID are UTF-8; family is an index of
// kEcFamilies (EC keys only).
struct KeyRequest {
    enum class Kind { kRsa, kEc, kSymmetric };
    Kind kind = Kind::kRsa;
    std::string label;
    std::string id;
    int bits = 0;
    int family = 0;
    bool isPrivate = true;
    bool extractable = false;
};

// The outcome of a job that ran in the background.
struct JobResult {
    bool ok = false;
    std::string message;  // UTF-8: the error text on failure
    std::string payload;  // what the job made (a public key as PEM)
};

// What the one-time-code enrolment dialog collects. secret is the base32 text
// as typed (UTF-8), id the key ID (UTF-8).
struct OtpEnrolment {
    std::string secret;
    std::string id;
    bool privateKey = true;
};

// One certificate of the device that a file can be signed with: its label
// (UTF-8) and its raw CKA_ID bytes, which find the certificate and its key.
struct SigningCertificate {
    std::string label;
    std::string id;
};

// The fields of the certificate details dialog, UTF-8, as typed.
struct CertificateFields {
    std::string commonName;
    std::string organization;
    std::string orgUnit;
    std::string state;
    std::string locality;
    std::string country;
    std::string email;
};

// What the certificate details dialog collects and, for a request signed on
// the device, the key usages ticked (CCryptoUtils' kUsage bits). keyUsage
// tells the dialog whether to offer them.
struct CertificateDetails {
    bool keyUsage = true;
    CertificateFields fields;
    unsigned int usage = 0;
};

// What the settings dialog leaves for the command after "&Save".
struct ProgramSettingsAnswer {
    std::string library;                 // UTF-8; empty: the default provider
    bool providerConfigChanged = false;  // the provider's configuration file was written
};

// The things a command body asks of the person at the screen. The
// window's implementation shows the message boxes, choosers and dialogs; a
// test's implementation answers from a script.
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
    virtual wxString ChooseFileToSave(const wxString& message, const wxString& defaultName,
                                      const wxString& filter) = 0;
    virtual wxString ChooseFileToOpen(const wxString& message, const wxString& filter) = 0;
    // Masked input; false when cancelled. The password is UTF-8.
    virtual bool AskPassword(const wxString& message, const wxString& caption, std::string& password) = 0;
    // The user password step that a body runs itself, after its own dialogs:
    // the verified user password of the command's device (cached, or asked
    // and checked by a login), UTF-8; empty when the user cancelled or the
    // device refused it (it has said so). Without windows there is none.
    virtual std::string AskUserPassword(CommandContext& context) {
        (void)context;
        return std::string();
    }
    // Replaces the information page (HTML).
    virtual void ShowPage(const wxString& html) = 0;
    // The device settings dialog on the command's device; it returns when
    // the dialog closes.
    virtual void EditDeviceSettings(CommandContext& context) = 0;
    // The one-time-code enrolment dialog: false when cancelled, otherwise
    // what the user typed.
    virtual bool AskOtpEnrolment(OtpEnrolment& answer) = 0;
    // The one-time-code dialog on the command's device; it returns when the
    // dialog closes.
    virtual void ShowOneTimeCodes(CommandContext& context) = 0;
    // The object browser on the command's device; it returns when it closes.
    virtual void BrowseObjects(CommandContext& context) = 0;

    // The sign file dialog on the command's device, offering these
    // certificates (the first one selected); it returns when the dialog
    // closes. It runs with no provider scope open: each signature loads and
    // finalizes the provider on its own.
    virtual void SignFiles(CommandContext& context, const std::vector<SigningCertificate>& certificates) {
        (void)context;
        (void)certificates;
    }
    // The verify file dialog; it needs no device. signaturePath, when given,
    // is the signature file it opens with.
    virtual void VerifyFiles(const wxString& signaturePath) { (void)signaturePath; }

    // The backup domain dialog; it returns when the dialog closes. It acts
    // on context.serial when that is not empty (the device selected in the
    // main window), otherwise on the one device connected. Without windows
    // there is no dialog.
    virtual void ManageBackupDomain(CommandContext& context) { (void)context; }
    // The settings dialog on the program's settings: false when it was
    // cancelled (config unchanged). After "&Save" the answer names the
    // provider library the user chose (already test-loaded when it changed)
    // and config holds the dialog's other changes, m_dirty set when there
    // are any. Without windows there is no dialog.
    virtual bool AskProgramSettings(CConfig& config, ProgramSettingsAnswer& answer) {
        (void)config;
        (void)answer;
        return false;
    }
    // The FIDO2 authenticator dialog; it returns when the dialog closes. It
    // needs no provider and no listed device. Without windows there is none.
    virtual void EditFido2Settings() {}
    // The about box (it stays open beside the window).
    virtual void ShowAbout() {}
    // Hands an address to the default browser; only an https address ever
    // gets there. False when it was refused or no browser started.
    virtual bool OpenInBrowser(const std::string& address) {
        (void)address;
        return false;
    }

    // The key dialog of request.kind; false when it was cancelled. Without
    // windows there is no dialog.
    virtual bool AskKeyParameters(KeyRequest& request) {
        (void)request;
        return false;
    }
    // The certificate details dialog; false when it was cancelled.
    virtual bool AskCertificateDetails(CertificateDetails& details) {
        (void)details;
        return false;
    }
    // The object identity dialog with this explanation (empty: its own):
    // a label and an ID of letters and digits, UTF-8; false when cancelled.
    virtual bool AskObjectIdentity(const wxString& header, std::string& label, std::string& id) {
        (void)header;
        (void)label;
        (void)id;
        return false;
    }
    // A prompt for a non-empty text of letters and digits (UTF-8); false when
    // cancelled.
    virtual bool AskAlphanumeric(const wxString& message, const wxString& caption, std::string& text) {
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
                                    std::function<void(UserInterface&, const JobResult&)> done) {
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
    // Updates the firmware of the device with this serial number in the
    // background, the device busy until it ends; the session's texts and its
    // end are reported by the window. False (and it has said so) when the
    // update could not be started. Without windows there is none.
    virtual bool RunFirmwareUpdate(const std::string& serial) {
        (void)serial;
        return false;
    }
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
    std::string serial;         // as the device list shows it
    std::string userPassword;   // UTF-8, verified, when the command asks for it
    std::string adminPassword;  // UTF-8, as typed, when the command asks for it
    // The manager's log, for every utility object the body builds (null:
    // nothing is logged).
    ostra::ILogTarget* log = nullptr;
    // The update server of the settings: its base address and the CA bundle
    // its certificate must chain to (empty: the system's trust store).
    std::string updateServer;
    std::string updateServerCA;
    // Set by a body after it changed what the information page shows of the
    // device (label, lengths, flags): the runner reads the page again.
    bool deviceChanged = false;
    // Set by a body when a login with the cached user password was refused.
    bool userPasswordRefused = false;
    // Set by StillTheSelectedDevice when the device went away during the
    // command (it has said so): the runner refreshes the list.
    bool deviceGone = false;

    // The program's settings and the loaded provider's handle, for the rows
    // that change them (null in a body that has no use for them).
    CConfig* config = nullptr;
    wxDllType* providerLibrary = nullptr;
    // Set by a body that changed the provider library: the runner lists the
    // devices again.
    bool providerChanged = false;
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

// The largest event log the manager accepts from a device, checked before
// anything is allocated: one answer of the device carries at most 2048 bytes
// and the device's whole log is never longer than a few of them.
constexpr uint32_t kMaxEventLogLength = 8192;
