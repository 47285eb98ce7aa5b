#pragma once
// "FIDO2 Settings": the FIDO2 authenticator dialog.

class Fido2SettingsDialog {
public:
    virtual ~Fido2SettingsDialog() = default;
    // It returns when the dialog closes. It needs no provider and no listed
    // device.
    virtual void EditFido2Settings() = 0;
};
