// The checks of the initialize and change-password dialogs, as a user meets them.

#include "change_password_dlg.h"
#include "device_settings_dlg.h"
#include "initialize_dlg.h"
#include "manager_harness.h"
#include "settings_dlg.h"

#include <wx/button.h>

using namespace zerv_ui_test;

namespace {

using DialogsTest = ManagerTest;

// One table row: the trace name, the two passwords as UTF-8 bytes, and the expected error text.
struct InitializeCase {
    const char* name;
    std::string so, user;
    const char* message;  // nullptr: accepted
};

// The cases show the admin password is judged first: with both short, only the admin message
// appears.
TEST_F(DialogsTest, InitializeChecksBothPasswordsInOrder)
{
    const unsigned kMin = 8;
    const InitializeCase cases[] = {
        {"admin short, user short", "1234567", "1234567",
         "The admin password is too short - the minimum length is 8 bytes"},
        {"admin short, user long", "1234567", "12345678",
         "The admin password is too short - the minimum length is 8 bytes"},
        {"user short", "12345678", "1234567", "The user password is too short - the minimum length is 8 bytes"},
        {"both empty", "", "", "The admin password is too short - the minimum length is 8 bytes"},
        {"exactly the minimum", "12345678", "abcdefgh", nullptr},
        {"longer", "123456789012", "abcdefghijkl", nullptr},
        // Lengths are UTF-8 bytes, as the device counts them.
        {"admin of 3 characters in 9 bytes", "\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86", "abcdefgh", nullptr},
        {"user of 4 characters in 8 bytes", "12345678", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", nullptr},
        {"user of 4 characters in 7 bytes", "12345678", "ab\xC3\xA4\xE5\xAF\x86",
         "The user password is too short - the minimum length is 8 bytes"},
    };
    for (const InitializeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CInitializeDlg dialog(nullptr, 10000, "Initialize the device", wxDefaultPosition, wxDefaultSize,
                              wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        // The minimum is set after construction and before ShowModal, when the check runs on OK.
        dialog.m_minLength = kMin;
        ExpectedDialog user = Dialog("Initialize the device")
                                  .Type(CInitializeDlg::ID_SO_PASSWORD, c.so)
                                  .Type(CInitializeDlg::ID_USER_PASSWORD, c.user)
                                  .Press(wxID_OK);
        // A refused OK therefore ends in wxID_CANCEL, as checked below.
        if (c.message)
            user.Press(wxID_CANCEL);  // after the message the dialog is still open with everything typed
        hook().Expect(user);
        // The error box is expected after the scripted dialog, since it appears while the dialog
        // is open.
        if (c.message)
            hook().Expect(MessageBox("Error", c.message));
        int result = dialog.ShowModal();
        EXPECT_EQ(result, c.message ? wxID_CANCEL : wxID_OK);
        // The typed admin password stays in its field whether the dialog was accepted or refused.
        EXPECT_EQ(dialog.m_soPassword->GetValue(), wxString::FromUTF8(c.so));
        // Every expected dialog and message box was met.
        EXPECT_TRUE(hook().AllAnswered());
    }
}

TEST_F(DialogsTest, InitializeLabelHoldsAtMost32Characters)
{
    CInitializeDlg dialog(nullptr, 10000, "Initialize the device", wxDefaultPosition, wxDefaultSize,
                          wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    EXPECT_EQ(dialog.m_label->GetValue(), "HSM1");
    hook().Expect(Dialog("Initialize the device").Type(CInitializeDlg::ID_LABEL, "").Press(wxID_OK));
    // No minimum is set on this dialog, so empty fields pass.
    EXPECT_EQ(dialog.ShowModal(), wxID_OK) << "an empty label and no minimum are accepted";
    dialog.m_label->Clear();
    // After Clear, 33 single writes leave 32 characters, so the limit is 32.
    for (int i = 0; i < 33; ++i)
        dialog.m_label->WriteText("x");  // typed one by one: the 33rd is refused
    EXPECT_EQ(dialog.m_label->GetValue(), wxString(32, 'x'));
}

struct ChangeCase {
    const char* name;
    std::string newPassword, confirm;
    const char* message;
};

// Length is judged before matching: "too short, differing confirmation" gets the length message,
// and only equal-length valid entries reach the match check.
TEST_F(DialogsTest, ChangePasswordChecksLengthThenMatch)
{
    const ChangeCase cases[] = {
        {"too short", "123", "123", "The new password is too short - the minimum length is 4 bytes"},
        {"too short, differing confirmation", "123", "12",
         "The new password is too short - the minimum length is 4 bytes"},
        {"empty", "", "", "The new password is too short - the minimum length is 4 bytes"},
        {"too long", std::string(65, 'a'), std::string(65, 'a'),
         "The new password is too long - the maximum length is 64 bytes"},
        {"case differs", "Secret1", "secret1", "The new passwords do not match"},
        {"exactly the minimum", "1234", "1234", nullptr},
        {"exactly the maximum", std::string(64, 'b'), std::string(64, 'b'), nullptr},
        // Lengths are UTF-8 bytes: 2 characters in 6 bytes, 22 in 66.
        {"short in characters, long enough in bytes", "\xE5\xAF\x86\xE7\xA0\x81", "\xE5\xAF\x86\xE7\xA0\x81", nullptr},
        {"within the maximum in characters, over it in bytes", std::string(63, 'c') + "\xC3\xA4",
         std::string(63, 'c') + "\xC3\xA4", "The new password is too long - the maximum length is 64 bytes"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChangePasswordDlg dialog(nullptr, 10000, "Change Authenticator PIN", wxDefaultPosition, wxDefaultSize,
                                 wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
        // With these bounds, 65 'a' bytes are refused and 64 'b' bytes are accepted; the last case
        // has 63 plus a 2-byte character, 65 bytes.
        dialog.m_minLength = 4;
        dialog.m_maxLength = 64;
        dialog.m_currentLabel->SetLabel("Current PIN:");
        ExpectedDialog user = Dialog("Change Authenticator PIN")
                                  .Type(ChangePasswordDlg::ID_NEW_PASSWORD, c.newPassword)
                                  .Type(ChangePasswordDlg::ID_CONFIRM_PASSWORD, c.confirm)
                                  .Press(wxID_OK);
        if (c.message)
            user.Press(wxID_CANCEL);
        hook().Expect(user);
        if (c.message)
            hook().Expect(MessageBox("Error", c.message));
        EXPECT_EQ(dialog.ShowModal(), c.message ? wxID_CANCEL : wxID_OK);
        EXPECT_EQ(dialog.m_newPassword->GetValue(), wxString::FromUTF8(c.newPassword));
        EXPECT_TRUE(hook().AllAnswered());
    }
}

// Enter presses OK (the default button; Save in the device settings) and
// Escape presses Cancel in every dialog.
TEST_F(DialogsTest, OkIsTheDefaultButtonAndEscapeCancels)
{
    CInitializeDlg initialize(nullptr, 10000, "Initialize the device", wxDefaultPosition, wxDefaultSize,
                              wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
    ChangePasswordDlg change(nullptr, 10000, "Change User Password", wxDefaultPosition, wxDefaultSize,
                             wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    CZERVSettings settings(nullptr, 10000, "Device Settings", wxDefaultPosition, wxDefaultSize,
                           wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    CSettingsDlg preferences(nullptr, 10000, "Settings", wxDefaultPosition, wxDefaultSize,
                             wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    // The casts give the braced list one element type, wxDialog*.
    for (wxDialog* dialog : {static_cast<wxDialog*>(&initialize), static_cast<wxDialog*>(&change),
                             static_cast<wxDialog*>(&settings), static_cast<wxDialog*>(&preferences)}) {
        SCOPED_TRACE(std::string(dialog->GetTitle().utf8_str()));
        wxWindow* ok = FindControl<wxButton>(*dialog, wxID_OK);
        EXPECT_NE(ok, nullptr);
        // Enter activates the default item, so it must be the OK button found above.
        EXPECT_EQ(dialog->GetDefaultItem(), ok);
        EXPECT_NE(FindControl<wxButton>(*dialog, wxID_CANCEL), nullptr);
        // wxID_ANY is the wx default, under which Escape uses the wxID_CANCEL button found just
        // above.
        EXPECT_EQ(dialog->GetEscapeId(), wxID_ANY) << "Escape presses the Cancel button";
    }
}

}  // namespace
