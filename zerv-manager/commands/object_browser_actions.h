#pragma once
// What the object browser does on the device, without windows: list the
// objects it shows, and delete, rename or re-identify one of them. Each runs
// inside the command's provider scope on its slot, in a session of its own
// logged in with the command's user password, and finds the object again by
// what its item shows (class, key type, raw ID and label): a listing shows
// what the device held when it was read.

#include "command_context.h"
#include "crypto_utils.h"

#include <string>
#include <vector>

// The classes the browser shows, in the order they are read.
extern const CK_OBJECT_CLASS kBrowsedClasses[4];

// The text of an object's item, made from its fields: for keys the type name
// and ":", then the ID as shown, ":" and the label (UTF-8). An empty ID or
// label shows as "(not set)".
std::string ObjectItemText(const TokenObject& object);

// The objects of the browsed classes, class by class; it stops at the first
// class that cannot be listed. On failure errorText says why (UTF-8).
CK_RV ReadBrowserObjects(CommandContext& context, CCryptoUtils& utils, std::vector<TokenObject>& objects,
                         std::string& errorText);

enum class ObjectChange { kDelete, kLabel, kId };

// The change on the one object that shows as object does (its class, key
// type, raw ID and label), so that objects sharing an ID are changed one by
// one. No match, more than one, or a new label or ID under which another
// object would show alike, changes nothing and fails with the helpers' text.
// A new ID is typed as the browser shows IDs (ResolveTypedId). On success
// object takes the new label (value, UTF-8 bytes) or ID.
CK_RV ChangeBrowserObject(CommandContext& context, CCryptoUtils& utils, ObjectChange change, TokenObject& object,
                          const std::string& value, std::string& errorText);
