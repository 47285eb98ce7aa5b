// Test support: waiting for a state another process or thread reaches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zerv_test {

// How long a test waits for something that happens at once on a quiet
// machine: reached only when something is really wrong, never under load.
constexpr std::chrono::seconds kGenerousWait{60};

// Checks done() until it holds, at most `bound`; a failure names what was
// awaited. The pause between checks only spares the processor: the outcome
// is decided by done(), never by the time.
template <typename Done>
::testing::AssertionResult WaitUntil(Done done, const std::string& what,
                                     std::chrono::milliseconds bound = kGenerousWait)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "waited " << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s for " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zerv_test
