// Independent answers for version 3 key files.
//   decrypt: key files written by our code, opened by ethers.
//   scrypt:  key files written by ethers (scrypt, N = 4096).
//   pbkdf2:  key files built here with Node's crypto (ethers writes no pbkdf2).
const crypto = require('crypto');
const { ethers } = require('ethers');

function isKey(privateKey) {
  try {
    ethers.computeAddress(privateKey);
    return true;
  } catch (e) {
    return false;
  }
}

async function main() {
  const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
  const out = { decrypted: [], scrypt: [], pbkdf2: [] };
  for (const { json, password } of input.decrypt || []) {
    const wallet = await ethers.Wallet.fromEncryptedJson(json, password);
    out.decrypted.push({ address: wallet.address, privateKey: wallet.privateKey });
  }
  for (const { privateKey, password } of input.scrypt || []) {
    const account = { address: ethers.computeAddress(privateKey), privateKey };
    out.scrypt.push(await ethers.encryptKeystoreJson(account, password, { scrypt: { N: 4096 } }));
  }
  for (const { privateKey, password, c } of input.pbkdf2 || []) {
    const salt = crypto.randomBytes(32);
    const iv = crypto.randomBytes(16);
    const dk = crypto.pbkdf2Sync(Buffer.from(password, 'utf8'), salt, c, 32, 'sha256');
    const cipher = crypto.createCipheriv('aes-128-ctr', dk.subarray(0, 16), iv);
    const ciphertext = Buffer.concat([cipher.update(ethers.getBytes(privateKey)), cipher.final()]);
    const mac = ethers.keccak256(Buffer.concat([dk.subarray(16, 32), ciphertext]));
    out.pbkdf2.push(JSON.stringify({
      // A secret that is no valid key has no address.
      address: isKey(privateKey) ? ethers.computeAddress(privateKey).substring(2).toLowerCase()
        : undefined,
      crypto: {
        cipher: 'aes-128-ctr',
        cipherparams: { iv: iv.toString('hex') },
        ciphertext: ciphertext.toString('hex'),
        kdf: 'pbkdf2',
        kdfparams: { c, dklen: 32, prf: 'hmac-sha256', salt: salt.toString('hex') },
        mac: mac.substring(2),
      },
      id: crypto.randomUUID(),
      version: 3,
    }));
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e.stack || e));
  process.exit(1);
});
