#pragma once
// Limits a test puts on how long something may take. A slow run (a sanitizer
// build, a loaded machine) stretches them all by JAQ_TEST_TIME_SCALE, a
// number of at least 1 (1 when unset or unreadable).
//
// Stretch only upper limits: a lower bound is measured from before its cause
// and needs no factor, and a wait for an event ends as soon as the event came.
#include <chrono>
#include <cstdlib>

namespace testtime {

inline double Scale() {
  static const double scale = [] {
    const char* text = std::getenv("JAQ_TEST_TIME_SCALE");
    if (!text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value >= 1.0 && value <= 1000.0 ? value : 1.0;
  }();
  return scale;
}

inline int Ms(int ms) { return int(ms * Scale()); }

inline std::chrono::milliseconds Limit(std::chrono::milliseconds ms) {
  return std::chrono::milliseconds(Ms(int(ms.count())));
}

}  // namespace testtime
