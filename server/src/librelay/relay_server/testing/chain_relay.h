#pragma once

// A relay of its own on the development chain, for the engine's chain tests:
// fresh owner and relay accounts (credited by the node), the relay staked and
// registered on the shared hub, a sample recipient of its own with a deposit,
// and a relay server with a LevelDB store in a temporary directory. Requests
// are built and signed by the JS relay client (relay_oracle.js), one fresh
// sender each. Nothing here touches another test's accounts. Used by the
// chain tests and the benchmark, so failures come back as errors.

#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/node_oracle.h"
#include "contract/keyed_transactor.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "eth/signer.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/relay_request.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/test_params.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "rpc/client.h"

namespace relay::testing {

inline const eth::BigInt kEther = eth::BigInt(1000000000) * 1000000000;
inline constexpr const char* kRelayOracle =
    "server/src/librelay/relay_server/testing/relay_oracle.js";

class ChainRelay {
 public:
  static constexpr int kFee = 10;

  /// Sets everything up; test with ok() (and read error()) afterwards.
  /// `infoFile` empty: the chain of the test fixture (testutil::DevchainInfo).
  explicit ChainRelay(const eth::BigInt& recipientDeposit = kEther,
                      const std::string& infoFile = "") {
    err_ = SetUp(recipientDeposit, infoFile);
  }
  ~ChainRelay() {
    if (store) (void)store->Close();  // a scratch store, removed next
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ChainRelay(const ChainRelay&) = delete;
  ChainRelay& operator=(const ChainRelay&) = delete;

  bool ok() const { return !err_; }
  const std::string& error() const { return err_.Message(); }

  /// `count` requests to call the recipient's increment(), each from a new
  /// sender, signed by the JS client. The hub nonce is 0 for a new sender.
  base::Result<std::vector<RelayTransactionRequest>> Requests(
      int count, const eth::BigInt& gasPrice, uint64_t gasLimit = 100000,
      const eth::BigInt& recipientNonce = 0) {
    boost::json::object q{
        {"chainId", chainId},
        {"hub", hub.Hex()},
        {"relay", server->Address().Hex()},
        {"to", recipient.Hex()},
        {"fee", kFee},
        {"gasPrice", eth::ToDecimal(gasPrice)},
        {"gasLimit", gasLimit},
        {"nonce", eth::ToDecimal(recipientNonce)},
        {"relayMaxNonce", 1000000},
        {"count", count},
    };
    auto out = testutil::RunNodeOracle(kRelayOracle, boost::json::object{{"requests", q}});
    if (!out.ok()) return out.err;
    std::vector<RelayTransactionRequest> requests;
    for (const auto& item : out.value().at("requests").as_array()) {
      const auto& o = item.as_object();
      RelayTransactionRequest r;
      r.EncodedFunction = std::string(o.at("encodedFunction").as_string());
      r.ApprovalData = eth::DecodeHex(o.at("approvalData").as_string()).value();
      r.Signature = eth::DecodeHex(o.at("signature").as_string()).value();
      r.From = eth::AddressFromJson(o.at("from").as_string()).value();
      r.To = recipient;
      r.GasPrice = gasPrice;
      r.GasLimit = gasLimit;
      r.RecipientNonce = recipientNonce;
      r.RelayMaxNonce = 1000000;
      r.RelayFee = kFee;
      r.RelayHubAddress = hub;
      requests.push_back(std::move(r));
    }
    return requests;
  }

  /// The receipt once mined (the chain mines every 0.1 s), polled every
  /// 20 ms for at most 30 s.
  base::Result<eth::Receipt> Mined(const eth::Transaction& tx) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    base::Result<eth::Receipt> receipt;
    while (std::chrono::steady_clock::now() < deadline) {
      receipt = client->TransactionReceipt(tx.Hash());
      if (receipt.ok()) return receipt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::Errorf("not mined in 30 s: {} ({})", tx.Hash().Hex(), receipt.err.Message());
  }

  /// A view function of the recipient without arguments: its answer, or no
  /// bytes when the call fails.
  eth::Bytes RecipientView(const char* signature) {
    eth::CallMsg msg;
    msg.to = recipient;
    auto selector = eth::Keccak256(std::string_view(signature));
    msg.data.assign(selector.data(), selector.data() + 4);
    return client->CallContract(msg, std::nullopt).value();
  }
  eth::BigInt RecipientCounter() { return eth::FromBigEndian(RecipientView("counter()")); }
  eth::Address RecipientLastSender() {
    return eth::Address::RightAligned(RecipientView("lastSender()"));
  }
  /// The recipient's deposit at the hub; -1 when the hub cannot be asked.
  eth::BigInt Deposit() {
    auto d = hubBinding->BalanceOf({}, recipient);
    return d.ok() ? d.value() : eth::BigInt(-1);
  }
  uint64_t RelayPendingNonce() { return client->PendingNonceAt(server->Address()).value(); }

  boost::json::object info;
  std::shared_ptr<ethclient::IClient> client;
  std::shared_ptr<rpc::Client> rpc;
  uint64_t chainId = 0;
  eth::Address hub;
  std::shared_ptr<relayhub::IRelayHub> hubBinding;
  eth::PrivateKey owner;
  eth::PrivateKey relayKey;
  eth::Address recipient;
  std::shared_ptr<txstore::LevelDbTxStore> store;
  std::shared_ptr<RelayServer> server;

 private:
  base::Error SetUp(const eth::BigInt& recipientDeposit, const std::string& infoFile) {
    auto i = infoFile.empty() ? testutil::DevchainInfo() : ReadInfo(infoFile);
    if (!i.ok()) return i.err;
    info = i.value();
    const std::string url(info.at("rpcUrl").as_string());
    chainId = info.at("chainId").to_number<uint64_t>();
    hub = eth::Address::FromHex(info.at("hub").as_string()).value();
    auto c = ethclient::NewEthClient(url, 1000000000);
    if (!c.ok()) return c.err;
    client = c.value();
    auto r = rpc::Client::Dial(url);
    if (!r.ok()) return r.err;
    rpc = r.value();
    auto h = relayhub::NewIRelayHub(hub, client);
    if (!h.ok()) return h.err;
    hubBinding = h.value();

    for (eth::PrivateKey* key : {&owner, &relayKey}) {
      auto k = eth::PrivateKey::Generate();
      if (!k.ok()) return k.err;
      *key = k.value();
      auto credited =
          rpc->Call("anvil_setBalance", {key->ToAddress().Hex(), eth::ToQuantity(kEther * 100)});
      if (!credited.ok()) return credited.err;
    }

    bind::TransactOptions stake = bind::NewKeyedTransactor(owner);
    stake.Value = kEther;
    if (auto err = MinedOk(hubBinding->Stake(stake, relayKey.ToAddress(), eth::BigInt(3600)))) {
      return err;
    }
    if (auto err = MinedOk(hubBinding->RegisterRelay(bind::NewKeyedTransactor(relayKey),
                                                     eth::BigInt(kFee), "http://relay.test"))) {
      return err;
    }
    if (auto err = DeployRecipient()) return err;
    bind::TransactOptions deposit = bind::NewKeyedTransactor(owner);
    deposit.Value = recipientDeposit;
    if (auto err = MinedOk(hubBinding->DepositFor(deposit, recipient))) return err;

    char tmpl[] = "/tmp/quenvar-engine-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Error("mkdtemp failed");
    dir_ = tmpl;
    auto s = txstore::NewLevelDbTxStore((dir_ / "db").string(), nullptr);
    if (!s.ok()) return s.err;
    store = s.value();

    RelayParams params = TestRelayParams(hub, url, kFee, "http://relay.test");
    auto built = NewRelayServerFromParams(params, relayKey, client, store, nullptr);
    if (!built.ok()) return built.err;
    server = built.value();
    return server->RefreshGasPrice();
  }

  static base::Result<boost::json::object> ReadInfo(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto v = boost::json::parse(text.str(), ec);
    if (ec || !v.is_object()) return base::Errorf("no development chain info in {}", file);
    return v.as_object();
  }

  base::Error MinedOk(const base::Result<eth::Transaction>& sent) {
    if (!sent.ok()) return sent.err;
    auto receipt = Mined(sent.value());
    if (!receipt.ok()) return receipt.err;
    if (receipt.value().status != 1) {
      return base::Errorf("transaction {} failed", sent.value().Hash().Hex());
    }
    return {};
  }

  // A sample recipient bound to the shared hub, from the owner's account.
  base::Error DeployRecipient() {
    std::ifstream in(std::string(info.at("artifacts").as_string()));
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto artifacts = boost::json::parse(text.str(), ec);
    if (ec) return base::Error("cannot read the compiled contracts");
    auto code =
        eth::DecodeHex(artifacts.at("contracts").at("SampleRecipient").at("bytecode").as_string());
    if (!code.ok()) return code.err;

    eth::Transaction tx;
    auto nonce = client->PendingNonceAt(owner.ToAddress());
    if (!nonce.ok()) return nonce.err;
    auto price = client->SuggestGasPrice();
    if (!price.ok()) return price.err;
    tx.nonce = nonce.value();
    tx.gasPrice = price.value() * 2;
    tx.gas = 3000000;
    tx.data = code.value();
    tx.data.insert(tx.data.end(), 12, 0);
    tx.data.insert(tx.data.end(), hub.data(), hub.data() + hub.size());
    auto signedTx = eth::SignEip155(tx, owner, chainId);
    if (!signedTx.ok()) return signedTx.err;
    if (auto err = client->SendTransaction(signedTx.value())) return err;
    auto receipt = Mined(signedTx.value());
    if (!receipt.ok()) return receipt.err;
    if (receipt.value().status != 1 || !receipt.value().contractAddress) {
      return base::Error("recipient not deployed");
    }
    recipient = *receipt.value().contractAddress;
    return {};
  }

  base::Error err_;
  std::filesystem::path dir_;
};

}  // namespace relay::testing
