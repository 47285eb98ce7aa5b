#pragma once
// "Browse objects": the object browser on the command's device.

#include "command_context.h"

class ObjectBrowserDialog {
public:
    virtual ~ObjectBrowserDialog() = default;
    // The browser on the command's device; it returns when it closes.
    virtual void BrowseObjects(CommandContext& context) = 0;
};
