/*
 * Keeps a marked-up copy of the node's suggested gas price: a refresh asks the node and stores the
 * result, and readers get the last stored value, or 0 before the first, without a node call.
 */
#include "librelay/relay_server/relay_server.h"
#include "utils/log.h"

namespace relay {
namespace {

// floor(suggested * (100 + percent) / 100), rounding towards minus infinity
// also when the product is negative.
eth::BigInt MarkedUp(const eth::BigInt& suggested, const eth::BigInt& percent) {
  eth::BigInt product = suggested * (100 + percent);
  eth::BigInt quotient = product / 100;
  // Division drops the fraction towards zero, so a product of -150 gives -1 and is stepped down to
  // -2, while -200 divides evenly and stays -2.
  if (product < 0 && quotient * 100 != product) quotient -= 1;
  return quotient;
}

}  // namespace

eth::BigInt RelayServer::GasPrice() const {
  auto current = gasPrice_.Load();
  return current ? *current : eth::BigInt(0);
}

base::Error RelayServer::RefreshGasPrice() {
  auto suggested = client_->SuggestGasPrice();
  if (!suggested.ok()) {
    LOG("SuggestGasPrice() failed ", suggested.err);
    // The price stored earlier stays in use.
    return suggested.err;
  }
  gasPrice_.Store(
      std::make_shared<const eth::BigInt>(MarkedUp(suggested.value(), params_.GasPricePercent)));
  return {};
}

}  // namespace relay
