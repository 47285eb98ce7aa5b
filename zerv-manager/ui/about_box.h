#pragma once
// The about box.

#include "about_commands.h"

class wxWindow;

// The about box of the program, with its licence from the resources
// directory. It stays open beside the main window (GTK's about boxes are not
// modal); while it is open, this brings it forward.
void ShowAboutBox(wxWindow* parent);

// Provides the window implementation of its dialog to ui.
class CWindowUserInterface;
void ProvideAboutBox(CWindowUserInterface& ui);
