/*
 * Builds the relay server and answers the questions that its configuration alone can settle.
 * Settings given one by one are packed into a RelayParams, which is then joined with the signing
 * key and a hub binding and copied into the server. The binding and the server share one node
 * client. A missing client or store, or a failed binding, is returned as an error before any
 * server exists.
 */
#include "librelay/relay_server/relay_server.h"

#include <utility>

#include "librelay/relay_hub_sol/relay_hub.h"

namespace relay {

// Members are initialised in the order the class declares them, so params_ must stay declared
// ahead of hubLog_: Address() is called here on the half-built object and reads the key from
// params_.
RelayServer::RelayServer(const RelayParams& config, std::shared_ptr<ethclient::IClient> client,
                         std::shared_ptr<txstore::ITxStore> store,
                         std::shared_ptr<relayhub::IRelayHub> hub,
                         std::shared_ptr<const base::IClock> clockSource)
    : params_(config),
      owner_(config.OwnerAddress),
      client_(std::move(client)),
      store_(std::move(store)),
      hub_(std::move(hub)),
      clock_(clockSource ? std::move(clockSource) : base::SystemClock()),
      hubLog_(std::make_unique<HubLogScan>(params_.RelayHubAddress, Address(),
                                           params_.LogBlockRange)) {}

RelayServer::~RelayServer() = default;

eth::Address RelayServer::Address() const {
  return params_.PrivateKey.ToAddress();
}

eth::Address RelayServer::HubAddress() const {
  return params_.RelayHubAddress;
}

std::string RelayServer::GetUrl() const {
  return params_.Url;
}

std::string RelayServer::GetPort() const {
  return params_.Port;
}

// Closes the store only; the node client is shared with whoever passed it in and is left alone.
base::Error RelayServer::Close() {
  return store_->Close();
}

base::Result<std::shared_ptr<RelayServer>> NewRelayServerFromParams(
    const RelayParams& params, const eth::PrivateKey& key,
    std::shared_ptr<ethclient::IClient> client, std::shared_ptr<txstore::ITxStore> store,
    std::shared_ptr<const base::IClock> clock) {
  if (!client) return base::Error("NewRelayServer: no node client");
  if (!store) return base::Error("NewRelayServer: no transaction store");
  // Passes `client` as a copy, because the server still needs it below; it may be moved only after
  // this call.
  auto hub = relayhub::NewIRelayHub(params.RelayHubAddress, client);
  if (!hub.ok()) return hub.err;

  RelayParams config = params;
  config.PrivateKey = key;
  return std::make_shared<RelayServer>(config, std::move(client), std::move(store),
                                       std::move(hub.value()), std::move(clock));
}

base::Result<std::shared_ptr<RelayServer>> NewRelayServer(
    const eth::Address& ownerAddress, const eth::BigInt& fee, const std::string& url,
    const std::string& port, const eth::Address& relayHubAddress, const eth::BigInt& stakeAmount,
    uint64_t gasLimit, int64_t defaultGasPrice, const eth::BigInt& gasPricePercent,
    const eth::PrivateKey& privateKey, const eth::BigInt& unstakeDelay,
    uint64_t registrationBlockRate, const std::string& ethereumNodeURL,
    std::shared_ptr<ethclient::IClient> client, std::shared_ptr<txstore::ITxStore> store,
    std::shared_ptr<const base::IClock> clock, bool devMode) {
  // LogBlockRange has no argument here and so keeps its default of 2000; the key travels
  // separately and is filled in by NewRelayServerFromParams.
  RelayParams params;
  params.OwnerAddress = ownerAddress;
  params.Fee = fee;
  params.Url = url;
  params.Port = port;
  params.RelayHubAddress = relayHubAddress;
  params.StakeAmount = stakeAmount;
  params.GasLimit = gasLimit;
  params.DefaultGasPrice = defaultGasPrice;
  params.GasPricePercent = gasPricePercent;
  params.UnstakeDelay = unstakeDelay;
  params.RegistrationBlockRate = registrationBlockRate;
  params.EthereumNodeURL = ethereumNodeURL;
  params.DevMode = devMode;
  return NewRelayServerFromParams(params, privateKey, std::move(client), std::move(store),
                                  std::move(clock));
}

}  // namespace relay
