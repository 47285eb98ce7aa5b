#pragma once
// Header-only, for the provider's transports and the hidapi shim alike.

#include <algorithm>
#include <chrono>
#include <climits>

namespace zerv {

// The milliseconds to give a wait (poll, hid_read_timeout) that must last
// until the deadline: what is left rounded up to whole milliseconds, so that
// no wait ends before its deadline (0.4 ms left is a wait of 1 ms, not 0); 0
// once the deadline has passed.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

}  // namespace zerv
