#pragma once

// The log capture under the engine's test namespace, for tests that name it
// here; new tests include utils/testing/log_capture.h.

#include "utils/testing/log_capture.h"

namespace relay::testing {
using utils::testing::LogCapture;
}  // namespace relay::testing
