'use strict';
// Deploys the hub and a sample recipient bound to it, compiled by
// compile.js.
const { ethers } = require('ethers');
const { compileContracts } = require('./compile.js');
const { hubAt, recipientAt } = require('../server/src/base/testing/oracle/relay_client.js');

/// Compiles (cached in `cacheFile` when given) and deploys the hub and a
/// sample recipient bound to it, from `signer`.
async function deployContracts(signer, { cacheFile } = {}) {
  const { contracts } = compileContracts({ cacheFile });
  const hubFactory = new ethers.ContractFactory(contracts.RelayHub.abi, contracts.RelayHub.bytecode, signer);
  const hubDeployed = await hubFactory.deploy();
  await hubDeployed.waitForDeployment();
  const hubAddress = await hubDeployed.getAddress();
  const recipientFactory = new ethers.ContractFactory(
    contracts.SampleRecipient.abi,
    contracts.SampleRecipient.bytecode,
    signer,
  );
  const recipientDeployed = await recipientFactory.deploy(hubAddress);
  await recipientDeployed.waitForDeployment();
  const recipientAddress = await recipientDeployed.getAddress();
  return {
    hub: hubAt(hubAddress, signer),
    recipient: recipientAt(recipientAddress, signer),
    hubAddress,
    recipientAddress,
  };
}

module.exports = { deployContracts };
