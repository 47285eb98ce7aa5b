#pragma once
// The firmware update that "Check for Updates" may offer, in the window: the
// main window's update through the update server.

// Provides the window implementation of the firmware updater to ui.
class CWindowUserInterface;
void ProvideFirmwareUpdater(CWindowUserInterface& ui);
