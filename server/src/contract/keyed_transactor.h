#pragma once

#include "contract/options.h"
#include "eth/private_key.h"

namespace bind {

/// Transaction options for the account of `key`: From is the key's address
/// and Signer signs with the key under the pre-EIP-155 (Homestead) scheme,
/// v 27 or 28. The signer refuses any other address with "not authorized to
/// sign this account" and any other scheme. The options keep a copy of the key.
TransactOptions NewKeyedTransactor(const eth::PrivateKey& key);

}  // namespace bind
