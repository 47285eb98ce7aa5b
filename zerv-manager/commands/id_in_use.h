#pragma once
// Before a key generation or an import puts objects under an ID: the ID as
// the user typed it resolved to its bytes, the question when objects already
// carry it, the refusal of an exact twin, and after a lost answer the look
// at what the device made.

#include "command_context.h"
#include "crypto_utils.h"

#include <wx/string.h>

#include <string>
#include <vector>

// One object a command is about to make: its class and key type name as
// the browser reads them ("RSA", "EC", "AES"; empty for a certificate).
struct ObjectToMake {
    CK_OBJECT_CLASS objectClass;
    const char* keyType;
};

// The objects of every browsed class that carry exactly this ID, in the
// session (a session without login sees the public ones only).
CK_RV ObjectsWithId(CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id,
                    std::vector<TokenObject>& objects);

// Before the objects of made go under id with label, in the command's
// session. An object already there with the class, key type, ID and label
// of one of them is refused (errorText, CKR_FUNCTION_FAILED): the two could
// not be told apart afterwards. Other objects under the ID are named in the
// question "ID in use" (default No) that ends with question. goOn says
// whether the command is to go on; refused is set for the twin (its text is
// the reason alone, no device code); a failed search returns its value with
// errorText set. The objects of paired (as the browser shows them) belong
// with what is made, a certificate's own key pair: when they are all the
// ID holds, nothing is asked.
CK_RV CheckIdInUse(CommandContext& context, CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id,
                   const std::string& label, const std::vector<ObjectToMake>& made, const wxString& question,
                   bool& goOn, bool& refused, std::string& errorText, const std::vector<TokenObject>& paired = {});

// After the device failed a call that was to make the objects of made:
// whether they are on the device now (the answer, not the work, was lost).
// The sentence the user is told; CheckIdInUse's refusal of twins means any
// such object was made by this call.
std::string WhatWasMade(CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id, const std::string& label,
                        const std::vector<ObjectToMake>& made);
