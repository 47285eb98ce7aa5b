#pragma once
// The serial number the device emulator gives its device when none is named
// (--serial), and so the one the tests' emulated devices have unless a test
// names another (EmulatorOptions, zerv_test::kSerial).

constexpr const char kDefaultEmulatorSerial[] = "0123456789AB";
