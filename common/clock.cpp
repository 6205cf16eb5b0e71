/*
 * Reads the monotonic and wall clocks as double seconds, sleeps, and makes random version-4
 * identifiers rendered as hex.
 */
#include "common/clock.h"

#include <chrono>
#include <random>
#include <thread>

#include "common/text.h"

namespace kivo {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
  // Zero or negative durations return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string uuid4_hex() {
  // Each thread keeps its own device, so calls from different threads share no state.
  static thread_local std::random_device device;
  unsigned char bytes[16];
  // Four draws of 32 bits fill the 16 bytes, each low byte first.
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t r = device();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes, sizeof bytes);
}

}  // namespace kivo
