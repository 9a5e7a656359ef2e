#pragma once
// Waiting on an event in tests: a condition polled cheaply until it holds, with a
// deadline that is only a safety net (a test that meets it has failed, it does not pass
// by waiting long enough).
//
//   ASSERT_TRUE(testlib::WaitFor([&] { return server.ListenPort() != 0; }));

#include <chrono>
#include <functional>

namespace testlib {

/// Calls `done` until it returns true or `deadline` has passed; whether it returned true.
/// The pause between calls starts below a millisecond and grows to 10 ms, so a quick
/// event is seen at once and a slow one costs little.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testlib
