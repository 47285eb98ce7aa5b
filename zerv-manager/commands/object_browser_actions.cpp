/*
 * Reads and changes the objects the browser shows. ReadBrowserObjects lists the four classes in a
 * read-only user session. ObjectItemText builds each item's text. ChangeBrowserObject deletes,
 * renames or re-identifies an object in a read-write session, and updates the caller's TokenObject
 * only once the device has accepted the change.
 */
#include "object_browser_actions.h"

#include "password_entry.h"

// This order is the order of the browser list: private keys, public keys, certificates, then
// secret keys.
const CK_OBJECT_CLASS kBrowsedClasses[4] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_SECRET_KEY};

namespace {

const char* const kNotSet = "(not set)";

}  // namespace

// For example, an RSA key with idText "01" and no label reads "RSA:01:(not set)"; a certificate
// reads "01:label", with no key type.
std::string ObjectItemText(const TokenObject& object)
{
    std::string text;
    if (object.objectClass != CKO_CERTIFICATE)
        text = object.keyType + ":";
    text += object.idText.empty() ? kNotSet : object.idText;
    text += ":";
    text += object.label.empty() ? kNotSet : object.label;
    return text;
}

CK_RV ReadBrowserObjects(CommandContext& context, CCryptoUtils& utils, std::vector<TokenObject>& objects,
                         std::string& errorText)
{
    CSessionGuard session;
    CK_RV rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION, errorText);
    for (CK_OBJECT_CLASS objectClass : kBrowsedClasses) {
        // rv is checked before each read, so a failed session open reads nothing and its code is
        // returned.
        if (rv != CKR_OK)
            break;
        rv = utils.ListObjectsInSession(errorText, session.m_session, objectClass, objects);
    }
    return rv;
}

CK_RV ChangeBrowserObject(CommandContext& context, CCryptoUtils& utils, ObjectChange change, TokenObject& object,
                          const std::string& value, std::string& errorText)
{
    CSessionGuard session;
    CK_RV rv = OpenCommandUserSession(context, utils, session, CKF_SERIAL_SESSION | CKF_RW_SESSION, errorText);
    if (rv != CKR_OK)
        return rv;
    CK_SESSION_HANDLE handle = session.m_session;
    switch (change) {
    case ObjectChange::kDelete: rv = utils.DeleteObjectInSession(errorText, handle, object); break;
    case ObjectChange::kLabel:
        rv = utils.RenameObjectInSession(errorText, handle, object, value);
        if (rv == CKR_OK)
            object.label = value;
        break;
    case ObjectChange::kId: {
        // Typed as the browser shows IDs.
        std::string id;
        bool refused = false;
        // Any result other than CKR_OK ends the change with errorText, whether or not refused was
        // set.
        rv = utils.ResolveTypedId(errorText, handle, value, id, refused);
        if (rv != CKR_OK)
            break;
        rv = utils.ReidentifyObjectInSession(errorText, handle, object, id);
        // Both id and idText are set, so the item text follows the new ID.
        if (rv == CKR_OK) {
            object.id = id;
            object.idText = IdDisplayText(id);
        }
        break;
    }
    }
    return rv;
}
