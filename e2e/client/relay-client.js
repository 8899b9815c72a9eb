'use strict';
// The relay test client's command line (node e2e/client/relay-client.js
// help), for the demo and the daemon's scenarios. As a module it is the test
// client (server/src/base/testing/oracle/relay_client.js) with the contracts'
// deployment (contracts/deploy.js).
const { ethers } = require('ethers');
const lib = require('../../server/src/base/testing/oracle/relay_client.js');
const { deployContracts } = require('../../contracts/deploy.js');

const {
  toJson, connect, readInfo, hubAt, recipientAt, mined, stakeRelay, removeRelay, unstakeRelay,
  getAddr, relayTransaction, waitMined, relayEvents, transactionReport,
} = lib;

// ---- each node's mining controls -----------------------------------------------

/// A block every `seconds` (0 holds mining back). ganache cannot change its
/// block time while it runs: it stops and starts its miner instead.
async function setMining(provider, node, seconds) {
  switch (node) {
    case 'ganache':
      await provider.send(seconds === 0 ? 'miner_stop' : 'miner_start', []);
      break;
    case 'hardhat':
      await provider.send('evm_setIntervalMining', [seconds * 1000]);
      break;
    default:
      await provider.send('evm_setIntervalMining', [seconds]);
  }
}

async function mineBlocks(provider, node, blocks) {
  switch (node) {
    case 'ganache':
      await provider.send('evm_mine', [{ blocks: Number(blocks) }]);
      break;
    case 'hardhat':
      await provider.send('hardhat_mine', [ethers.toQuantity(blocks)]);
      break;
    default:
      await provider.send('anvil_mine', [ethers.toQuantity(blocks)]);
  }
}

// ---- command line ------------------------------------------------------------

const USAGE = `usage: node e2e/client/relay-client.js COMMAND [--info FILE] [options]
  --info FILE            the development chain's info.json (default: env QUENVAR_DEVCHAIN_INFO)
commands:
  stake --relay ADDR [--stake WEI] [--delay SECONDS] [--fund WEI]
                         stake the relay from the relay owner account and fund its account
  remove --relay ADDR    remove the relay (from the owner account)
  unstake --relay ADDR   unstake a removed relay, advancing the node's clock when needed
  fund --relay ADDR --wei N
                         send exactly N wei from the relay owner account to the relay
  relay --url URL [--fee N] [--gas-limit N] [--wait no] [--sender I] [--price-percent P]
                         send recipient.increment() through the relay at URL from the
                         sender account, wait until it is mined and print the counter
                         and the sender the recipient recorded (--wait no: do not wait;
                         --sender: info.json's account I instead; --price-percent: offer
                         P % of the relay's MinGasPrice)
  getaddr --url URL      print the relay's "/getaddr" answer
  balance --address ADDR print the account's balance in wei
  nonce --address ADDR   print the account's transaction count in the latest block
  events --relay ADDR    print the hub's Staked, RelayAdded, RelayRemoved and Unstaked
                         events of the relay as JSON, with block number and time stamp
  tx --hash HASH         print a transaction, its receipt and its recipient's balance
                         before and after its block as JSON
  mining --interval S    mine a block every S whole seconds; 0 holds mining back
                         (ganache: any S > 0 restarts its miner at its own block time)
  mine --blocks N        mine N blocks at once
  drop --hash HASH       drop the pending transaction from the node's pool (anvil)`;

function parseArgs(argv) {
  const opts = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith('--')) {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      opts[a.slice(2)] = argv[++i];
    } else {
      opts._.push(a);
    }
  }
  return opts;
}

async function main(argv) {
  const opts = parseArgs(argv);
  const command = opts._[0];
  if (!command || command === 'help') {
    console.log(USAGE);
    return;
  }
  if (command === 'getaddr') {
    console.log(toJson(await getAddr(opts.url)));
    return;
  }
  const infoFile = opts.info || process.env.QUENVAR_DEVCHAIN_INFO;
  if (!infoFile) throw new Error('no --info and no QUENVAR_DEVCHAIN_INFO');
  const info = readInfo(infoFile);
  const provider = connect(info.rpcUrl, info.chainId);
  const owner = new ethers.Wallet(info.relayOwner.privateKey, provider);
  const hub = hubAt(info.hub, provider);
  switch (command) {
    case 'stake': {
      await stakeRelay(hub, owner, ethers.getAddress(opts.relay), {
        stake: BigInt(opts.stake ?? ethers.parseEther('1')),
        unstakeDelay: BigInt(opts.delay ?? 3600),
        fund: BigInt(opts.fund ?? ethers.parseEther('1')),
      });
      const r = await hub.getRelay(opts.relay);
      console.log(`staked ${opts.relay}: stake ${r.totalStake} wei, unstake delay ${r.unstakeDelay} s, owner ${r.owner}`);
      break;
    }
    case 'remove':
      await removeRelay(hub, owner, ethers.getAddress(opts.relay));
      console.log(`removed ${opts.relay}`);
      break;
    case 'unstake':
      await unstakeRelay(hub, owner, ethers.getAddress(opts.relay));
      console.log(`unstaked ${opts.relay}`);
      break;
    case 'relay': {
      const senderKey = opts.sender === undefined ? info.sender.privateKey : info.accounts[Number(opts.sender)].privateKey;
      const sender = new ethers.Wallet(senderKey, provider);
      const recipient = recipientAt(info.recipient, provider);
      // Above the relay's price by a margin, so that a price that rose since
      // "/getaddr" answered is still accepted.
      let gasPrice;
      if (opts['price-percent'] !== undefined) {
        gasPrice = ((await getAddr(opts.url)).MinGasPrice * BigInt(opts['price-percent'])) / 100n;
      }
      const { tx } = await relayTransaction(opts.url, {
        ...(gasPrice === undefined ? {} : { gasPrice }),
        sender,
        hub: info.hub,
        to: info.recipient,
        encodedFunction: recipient.interface.encodeFunctionData('increment'),
        transactionFee: BigInt(opts.fee ?? 70),
        gasLimit: BigInt(opts['gas-limit'] ?? 100000),
      });
      console.log(`relayed: transaction ${tx.hash}, relay nonce ${tx.nonce}`);
      if (opts.wait === 'no') break;
      await waitMined(provider, tx.hash);
      console.log(`mined; counter ${await recipient.counter()}, last sender ${await recipient.lastSender()}`);
      break;
    }
    case 'fund': {
      const relay = ethers.getAddress(opts.relay);
      await mined(owner.sendTransaction({ to: relay, value: BigInt(opts.wei) }));
      console.log(`funded ${relay} with ${BigInt(opts.wei)} wei`);
      break;
    }
    case 'balance':
      console.log((await provider.getBalance(ethers.getAddress(opts.address))).toString());
      break;
    case 'nonce':
      console.log(String(await provider.getTransactionCount(ethers.getAddress(opts.address), 'latest')));
      break;
    case 'events':
      console.log(toJson(await relayEvents(hub, ethers.getAddress(opts.relay))));
      break;
    case 'tx':
      console.log(toJson(await transactionReport(provider, opts.hash)));
      break;
    case 'mining':
      await setMining(provider, info.node ?? 'anvil', Number(opts.interval));
      console.log(opts.interval === '0' ? 'mining held' : `a block every ${opts.interval} s`);
      break;
    case 'mine':
      await mineBlocks(provider, info.node ?? 'anvil', BigInt(opts.blocks));
      console.log(`mined ${opts.blocks} blocks`);
      break;
    case 'drop':
      await provider.send('anvil_dropTransaction', [opts.hash]);
      console.log(`dropped ${opts.hash}`);
      break;
    default:
      throw new Error(`unknown command ${command}\n${USAGE}`);
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(e.message || e);
    process.exit(1);
  });
}

module.exports = { ...lib, deployContracts };
