#pragma once
// The largest backup image of a Zerv device: the buffer the backup command
// offers the device, and the most a restore may send back. A device refuses
// new objects before its backup image would grow beyond it, so a device filled
// to its capacity still backs up and restores whole.

#include <cstdint>

constexpr uint32_t kLargestBackupImage = 524288;  // 512 KiB
