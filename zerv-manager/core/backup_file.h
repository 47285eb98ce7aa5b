#pragma once
// The device backup file on disk: exactly the bytes the device gave, nothing
// added. A backup is the device's whole storage, so it is written owner-only
// and never left half-written.

#include "file_reader.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes the bytes through the atomic writer, owner-only: on any failure an
// existing target stays as it was. False with why (the file and the reason).
bool WriteBackupFile(const wxString& path, const uint8_t* data, size_t length, std::string& why);

// Reads the whole file of at most limit bytes (the largest backup image) into
// data. A folder, FIFO, device or socket and a larger file are refused
// before anything is read (kRefused, why names the file).
ReadResult ReadBackupFile(const wxString& path, uint64_t limit, std::vector<uint8_t>& data, std::string& why);
