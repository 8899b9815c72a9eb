/*
 * Forwards node text and its byte bound to base::LogText unchanged.
 */
#include "rpc/node_text.h"

#include "base/quote.h"

namespace rpc {

std::string NodeText(std::string_view text, std::size_t maxBytes) {
  return base::LogText(text, maxBytes);
}

}  // namespace rpc
