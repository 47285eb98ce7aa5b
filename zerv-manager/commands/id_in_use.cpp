/*
 * Lists the objects that carry one ID and uses that list before and after objects are made under
 * it. ObjectsWithId collects them class by class through CCryptoUtils::ListObjectsWithId.
 * CheckIdInUse uses the list to refuse an exact twin, to go on when only paired objects are there,
 * or to ask the user. WhatWasMade later repeats the same search and the same IsOneOf match to tell
 * how much of a failed creation reached the device. Because twins are refused beforehand, a
 * matching object found afterwards can only come from that call. ResolveId must run first, so that
 * id holds bytes and not typed text.
 */
#include "id_in_use.h"

#include <wx/intl.h>

#include <algorithm>

namespace {

const char* ClassName(CK_OBJECT_CLASS objectClass)
{
    switch (objectClass) {
    case CKO_PRIVATE_KEY: return wxTRANSLATE("Private key");
    case CKO_PUBLIC_KEY: return wxTRANSLATE("Public key");
    case CKO_CERTIFICATE: return wxTRANSLATE("Certificate");
    default: return wxTRANSLATE("Secret key");
    }
}

// The label is the single one passed in, not one per entry; class and key type must match the same
// entry. For example, a public RSA key labelled "a" matches made {{private,"RSA"},{public,"RSA"}}
// with label "a". An empty made matches nothing.
bool IsOneOf(const TokenObject& object, const std::string& label, const std::vector<ObjectToMake>& made)
{
    for (const ObjectToMake& one : made)
        if (object.objectClass == one.objectClass && object.keyType == one.keyType && object.label == label)
            return true;
    return false;
}

// The question: the ID, the device, and each object it holds (class, key
// type, label).
wxString IdInUseQuestion(const CommandContext& context, const std::string& id, const std::vector<TokenObject>& objects,
                         const wxString& question)
{
    // A long list is cut: the question must fit on the screen.
    const size_t shownObjects = 8;
    // The ID as the browser shows it, which quotes a text that reads as bytes.
    wxString text = wxString::Format(_("The ID %s already holds these objects on the device %s:"),
                                     wxString::FromUTF8(IdDisplayText(id)), wxString::FromUTF8(context.serial));
    for (size_t i = 0; i < objects.size() && i < shownObjects; ++i) {
        const TokenObject& object = objects[i];
        wxString label = object.label.empty() ? wxString("(not set)") : "\"" + wxString::FromUTF8(object.label) + "\"";
        wxString kind = wxGetTranslation(ClassName(object.objectClass));
        // A certificate's key type is empty, so only its class is shown.
        if (!object.keyType.empty())
            kind += ", " + wxString::FromUTF8(object.keyType);
        text += "\n" + wxString::Format(_("%s, label %s"), kind, label);
    }
    if (objects.size() > shownObjects)
        text += "\n" + wxString::Format(_("and %zu more"), objects.size() - shownObjects);
    return text + "\n\n" + question;
}

}  // namespace

// The classes are read in this order. The first code other than CKR_OK is returned and the later
// classes are not read. The text in ignored is dropped because callers write their own messages.
CK_RV ObjectsWithId(CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id,
                    std::vector<TokenObject>& objects)
{
    std::string ignored;
    for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY, CKO_CERTIFICATE}) {
        CK_RV rv = utils.ListObjectsWithId(ignored, session, objectClass, id, objects);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// The same string is the typed input and the resolved output, so on success id holds the bytes.
IdCheck ResolveId(CCryptoUtils& utils, CK_SESSION_HANDLE session, std::string& id)
{
    std::string reason;
    bool refused = false;
    CK_RV rv = utils.ResolveTypedId(reason, session, id, id, refused);
    return IdCheck::Of(rv, refused, reason);
}

IdCheck CheckIdInUse(CommandContext& context, CCryptoUtils& utils, CK_SESSION_HANDLE session,
                     const ObjectsUnderId& what)
{
    std::vector<TokenObject> objects;
    CK_RV rv = ObjectsWithId(utils, session, what.id, objects);
    if (rv != CKR_OK)
        return IdCheck::DeviceFailure(rv, "Failed to read the objects that have this ID.");
    // The twin check runs before paired objects are set aside, so a paired object that matches
    // made under this label is still refused.
    for (const TokenObject& object : objects) {
        if (IsOneOf(object, what.label, what.made))
            return IdCheck::RefusedHere(
                object.objectClass == CKO_CERTIFICATE
                    ? "Another object already has this class, ID and label - nothing was made."
                    : "Another object already has this class, key type, ID and label - nothing was made.");
    }
    // The objects that belong with what is made ask nothing; each paired
    // one stands for one object, so a look-alike beside it is still asked
    // about.
    std::vector<TokenObject> others = objects;
    // Each paired entry removes at most one match, ID included. With two identical objects and one
    // paired entry, one object remains and the question is asked.
    for (const TokenObject& one : what.paired) {
        auto same = std::find_if(others.begin(), others.end(), [&](const TokenObject& object) {
            return object.objectClass == one.objectClass && object.keyType == one.keyType &&
                   object.label == one.label && object.id == one.id;
        });
        if (same != others.end())
            others.erase(same);
    }
    // The question still lists every object, paired ones included, because it is built from
    // objects and not from others.
    if (others.empty())
        return IdCheck{};
    // The question took the user's time: the device must still be there.
    bool yes = context.ui.Ask(IdInUseQuestion(context, what.id, objects, what.question), _("ID in use"), true) &&
               StillTheSelectedDevice(context);
    return yes ? IdCheck{} : IdCheck::Declined();
}

std::string WhatWasMade(CCryptoUtils& utils, CK_SESSION_HANDLE session, const std::string& id, const std::string& label,
                        const std::vector<ObjectToMake>& made)
{
    std::vector<TokenObject> objects;
    if (ObjectsWithId(utils, session, id, objects) != CKR_OK)
        return "Whether the device made the key could not be checked.";
    size_t found = 0;
    for (const ObjectToMake& one : made)
        for (const TokenObject& object : objects)
            if (IsOneOf(object, label, {one})) {
                ++found;
                break;
            }
    if (found == 0)
        return "No key was made under this ID.";
    if (found == made.size())
        return made.size() > 1 ? "The key pair was made under this ID nonetheless."
                               : "The key was made under this ID nonetheless.";
    return "Part of the key pair was made under this ID; delete it in the object browser.";
}
