// Clocks, sleeping and random identifiers. Operations that wait take `SleepFn`/`ClockFn`
// collaborators whose defaults are these, so tests drive time without waiting.
#pragma once

#include <functional>
#include <string>

namespace kivo {

using SleepFn = std::function<void(double seconds)>;
using ClockFn = std::function<double()>;

// Seconds on a clock that never goes back; only differences mean anything.
double monotonic_seconds();
// Seconds since the Unix epoch.
double wall_seconds();
void sleep_seconds(double seconds);

// 32 lowercase hexadecimal digits of a fresh random version-4 UUID.
std::string uuid4_hex();

}  // namespace kivo
