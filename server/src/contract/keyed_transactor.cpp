/*
 * Fills in only the sender and signer of the options; nonce, gas and value keep their defaults.
 */
#include "contract/keyed_transactor.h"

namespace bind {

TransactOptions NewKeyedTransactor(const eth::PrivateKey& key) {
  TransactOptions opts;
  opts.From = key.ToAddress();
  opts.Signer = [key, owner = opts.From](eth::SigningScheme scheme, const eth::Address& from,
                                         eth::Transaction tx) -> base::Result<eth::Transaction> {
    // Compares with the captured address, so editing opts.From later does not widen what the key
    // signs.
    if (from != owner) return base::Error("not authorized to sign this account");
    if (scheme != eth::SigningScheme::Homestead) {
      return base::Error("keyed signer signs only without chain id (Homestead)");
    }
    return eth::SignHomestead(std::move(tx), key);
  };
  return opts;
}

}  // namespace bind
