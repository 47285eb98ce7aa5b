#pragma once
// Before a key generation or an import puts objects under an ID: the ID as
// the user typed it resolved to its bytes, the question when objects already
// carry it, the refusal of an exact twin, and after a lost answer the look
// at what the device made.

#include "command_context.h"
#include "crypto_utils.h"

#include <wx/string.h>

#include <string>
#include <utility>
#include <vector>

// One object a command is about to make: its class and key type name as
// the browser reads them ("RSA", "EC", "AES"; empty for a certificate).
struct ObjectToMake {
    CK_OBJECT_CLASS objectClass;
    const char* keyType;
};

// What the look at an ID before objects go under it decided, read at the
// call.
struct IdCheck {
    enum class Outcome {
        // Nothing stops the command: the ID is free, holds only what belongs
        // with what is made, or the user said Yes.
        kGoOn,
        // The user said No, or the device went away while they were asked
        // (StillTheSelectedDevice told them): the command ends without a word.
        kDeclined,
        // A rule of the manager refused it: reason is the whole text, told
        // without a device code.
        kRefusedHere,
        // A call to the device failed: reason says which, rv is the code
        // named with it.
        kDeviceFailure,
    };
    Outcome outcome = Outcome::kGoOn;
    std::string reason;
    CK_RV rv = CKR_OK;

    bool GoesOn() const { return outcome == Outcome::kGoOn; }
    static IdCheck Declined() { return {Outcome::kDeclined, {}, CKR_OK}; }
    static IdCheck RefusedHere(const std::string& reason) { return {Outcome::kRefusedHere, reason, CKR_OK}; }
    static IdCheck DeviceFailure(CK_RV rv, const std::string& reason) { return {Outcome::kDeviceFailure, reason, rv}; }
    // A check of the crypto utility object that answers with a value and a
    // refused flag (ResolveTypedId, CheckCertificateKeys): CKR_OK goes on,
    // refused is refused here, any other value a device failure.
    static IdCheck Of(CK_RV rv, bool refused, const std::string& reason)
    {
        return rv == CKR_OK ? IdCheck{} : refused ? RefusedHere(reason) : DeviceFailure(rv, reason);
    }
};

// What a command is about to make under an ID.
struct ObjectsUnderId {
    ObjectsUnderId(std::string id, std::string label, std::vector<ObjectToMake> made, wxString question,
                   std::vector<TokenObject> paired = {})
        : id(std::move(id)),
          label(std::move(label)),
          made(std::move(made)),
          question(std::move(question)),
          paired(std::move(paired))
    {
    }
    std::string id;  // the ID's bytes, as ResolveId gave them
    std::string label;
    std::vector<ObjectToMake> made;
    wxString question;  // the last line of the question "ID in use"
    // Objects already under the ID (as the browser shows them) that belong
    // with what is made, a certificate's own key pair: when they are all the
    // ID holds, nothing is asked.
    std::vector<TokenObject> paired;
};

// The objects of every browsed class that carry exactly this ID, in the
// session (a session without login sees the public ones only).
CK_RV ObjectsWithId(CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id,
                    std::vector<TokenObject>& objects);

// The ID as the user typed it, resolved on the session's device
// (CCryptoUtils::ResolveTypedId): id takes its bytes. An ID that names both
// a text ID and the bytes it reads as is refused here.
IdCheck ResolveId(CCryptoUtils& utils, CK_SESSION_HANDLE session, std::string& id);

// Before the objects of what.made go under what.id with what.label, in the
// command's session. An object already there with the class, key type, ID
// and label of one of them is refused here: the two could not be told apart
// afterwards. Other objects under the ID, but for what.paired, are named in
// the question "ID in use" (default No) that ends with what.question; No is
// declined. A failed search is a device failure.
IdCheck CheckIdInUse(CommandContext& context, CCryptoUtils& utils, CK_SESSION_HANDLE session,
                     const ObjectsUnderId& what);

// After the device failed a call that was to make the objects of made:
// whether they are on the device now (the answer, not the work, was lost).
// The sentence the user is told; CheckIdInUse's refusal of twins means any
// such object was made by this call.
std::string WhatWasMade(CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id, const std::string& label,
                        const std::vector<ObjectToMake>& made);
