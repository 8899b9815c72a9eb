#pragma once

#include "base/stream.h"

namespace bind {

/// The bounded queue between a delivery and its reader: the logs of an
/// iterator and the sinks of watches (see base::Stream).
template <typename T>
using Queue = base::Stream<T>;

}  // namespace bind
