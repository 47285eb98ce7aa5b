#pragma once
// The ids of the main window's own controls and events, the id every dialog
// is made with, and the program's version. Light on purpose: a dialog that
// needs an id includes this, not the main window.

enum MainWindowId {
    ID_MAINWINDOW = 10000,
    ID_REFRESH_BUTTON = 10001,
    ID_DEVICE_CHOICE = 10002,
    ID_HTML_WINDOW = 10003,
    ID_UPDATE_EVENT = 6000,
    ID_WORKER_EVENT = 6001,
    ID_FILE_EVENT = 6002,
};

// The id every dialog of the program is created with.
constexpr int kDialogId = ID_MAINWINDOW;

extern const char* const kProgramVersion;  // "3.2"
