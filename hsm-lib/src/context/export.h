#pragma once
// Symbols the provider exports; everything else stays hidden.
#define ZERV_EXPORT __attribute__((visibility("default")))
