// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// @title RelayHub, the development hub of the relay
///
/// A hub for development and tests whose ABI is exactly the one the relay
/// daemon carries (contracts/abi/IRelayHub.abi.json): 15 functions, 9 events.
/// Its rules are our own and are stated here once.
///
/// Relays
///   A relay record goes through the states of `RelayState`:
///     0 Unknown     never staked, or unstaked (the record is deleted then)
///     1 Staked      has a stake and an owner, not registered
///     2 Registered  registered with a fee and a URL (re-registering is allowed)
///     3 Removed     removed by its owner; waits for its unstake time
///     4 Penalized   the stake was forfeited; the record stays, stake 0, for good
///   The first account that stakes a relay becomes its owner; later stakes
///   only come from the owner. The owner cannot be the relay itself.
///   `unstakeDelay` is in seconds (the daemon's help text speaks of days: the
///   hub does not care what the operator meant) and is at most
///   MAX_UNSTAKE_DELAY; a later stake may raise it, never lower it.
///
/// Relay requests
///   A sender signs, with its own key, the request hash
///     keccak256(abi.encode(REQUEST_TAG, block.chainid, hub, relay, from, to,
///                          keccak256(encodedFunction), transactionFee,
///                          gasPrice, gasLimit, nonce))
///   with REQUEST_TAG = keccak256("quenvar.relay-request.v1"), as an Ethereum
///   signed message: the signed digest is
///     keccak256("\x19Ethereum Signed Message:\n32" ++ requestHash).
///   The signature is 65 bytes r ++ s ++ v with v 27 or 28 and s in the lower
///   half of the curve order. approvalData is not in the hash: it carries a
///   third party's approval of this very request, so it cannot be part of
///   what it approves; the hub hands it to the recipient unchanged.
///
/// canRelay status codes, tested in this order:
///   0 OK
///   1 RELAY_NOT_REGISTERED     the relay is not in state Registered
///   2 WRONG_SIGNATURE          the signature does not recover to `from`
///   3 WRONG_NONCE              nonce differs from getNonce(from)
///   4 UNACCEPTABLE_TERMS       transactionFee below the relay's registered
///                              fee or above MAX_FEE, gasPrice 0 or above
///                              MAX_GAS_PRICE, or gasLimit above
///                              MAX_RELAYED_GAS
///   5 RECIPIENT_REFUSED        `to` is the hub or has no code, or it answers
///                              acceptRelayedCall with a non-zero number
///   Limits: MAX_FEE 1000 (percent), MAX_GAS_PRICE 10000 gwei,
///   MAX_RELAYED_GAS 10000000, MAX_UNSTAKE_DELAY 3650 days. Each check
///   reads only the request and the hub's state, so a view call (which has
///   no gas price of its own) and relayCall answer alike.
/// relayCall adds two refusals that only a transaction can show:
///   6 DEPOSIT_TOO_LOW          the recipient's deposit is below maxPossibleCharge
///                              (the relay checks balanceOf itself before
///                              sending, so canRelay leaves this to it)
///   7 GAS_PRICE_BELOW_REQUEST  the relay's transaction pays less than gasPrice
/// A refusal emits CanRelayFailed and returns without reverting; the
/// sender's nonce and every balance stay as they were.
///
/// The recipient's hook (optional): a recipient may offer
///   acceptRelayedCall(address relay, address from, bytes encodedFunction,
///                     bytes approvalData) view returns (uint256)
/// It is called with at most ACCEPT_GAS (30000) gas. A non-zero first word refuses
/// (code 5). A recipient without the hook (the call fails or returns fewer
/// than 32 bytes) accepts. The hook's raw answer is canRelay's
/// recipientContext (empty when there is none).
///
/// Gas and charges (all amounts in wei, fees in percent)
///   requiredGas(s)             = s + s / 63 + 150000
///   maxPossibleCharge(s, p, f) = requiredGas(s) * p * (100 + f) / 100
///   The relayed call gets exactly gasLimit gas (s / 63 makes up for the
///   1/64 that a call keeps back); a relayCall transaction with less gas
///   than that needs reverts. The overhead of 150000 covers the checks, the
///   bookkeeping and an encodedFunction of up to about 4 KB (each byte costs
///   the relay about 25 gas); beyond that the relay needs more gas than
///   requiredGas and pays the difference itself. The recipient is charged
///     min((gas spent inside relayCall + 34000 + 16 * call data bytes)
///         * gasPrice * (100 + fee) / 100, maxPossibleCharge),
///   an estimate of the relay's cost within about 10 % (the EVM tells a
///   contract neither its intrinsic gas nor the refunds to come),
///   and the relay's owner is credited the same amount as a hub balance that
///   it can withdraw. A relayed call that fails is charged the same way;
///   TransactionRelayed then carries status 1 (0 on success).
///
/// Penalties
///   Relay transactions are signed over keccak256 of their unsigned RLP
///   encoding (6 fields, or 9 with chain id, 0, 0 under EIP-155); the
///   penalty functions take that unsigned encoding and a 65-byte r ++ s ++ v
///   signature (v 27 or 28). An EIP-155 encoding must name this chain.
///   penalizeRepeatedNonce: both signatures recover to the same staked relay,
///     the two encodings differ and carry the same nonce.
///   penalizeIllegalTransaction: the signature recovers to a staked relay and
///     the transaction is not a relayCall or registerRelay call to this hub.
///   Either way the whole stake goes to the caller, the relay becomes
///   Penalized, and Penalized(relay, caller, amount) is emitted.
contract RelayHub {
    enum RelayState {
        Unknown,
        Staked,
        Registered,
        Removed,
        Penalized
    }

    struct Relay {
        uint256 totalStake;
        uint256 unstakeDelay;
        uint256 unstakeTime;
        address owner;
        RelayState state;
        uint256 transactionFee;
    }

    /// One relay request as the hub checks it.
    struct Request {
        address relay;
        address from;
        address to;
        bytes encodedFunction;
        uint256 transactionFee;
        uint256 gasPrice;
        uint256 gasLimit;
        uint256 nonce;
    }

    uint256 private constant OK = 0;
    uint256 private constant RELAY_NOT_REGISTERED = 1;
    uint256 private constant WRONG_SIGNATURE = 2;
    uint256 private constant WRONG_NONCE = 3;
    uint256 private constant UNACCEPTABLE_TERMS = 4;
    uint256 private constant RECIPIENT_REFUSED = 5;
    uint256 private constant DEPOSIT_TOO_LOW = 6;
    uint256 private constant GAS_PRICE_BELOW_REQUEST = 7;

    uint8 private constant CALL_OK = 0;
    uint8 private constant CALL_FAILED = 1;

    bytes32 private constant REQUEST_TAG = keccak256("quenvar.relay-request.v1");
    uint256 private constant MAX_UNSTAKE_DELAY = 3650 days;
    uint256 private constant MAX_FEE = 1000;
    uint256 private constant MAX_GAS_PRICE = 10_000 gwei;
    uint256 private constant MAX_RELAYED_GAS = 10_000_000;
    uint256 private constant ACCEPT_GAS = 30_000;
    /// Gas of relayCall outside the relayed call: intrinsic gas, call data,
    /// the checks, the nonce and balance updates and the event.
    /// An immutable rather than a constant: fixed at deployment, it is what
    /// makes requiredGas and maxPossibleCharge read the contract (view).
    uint256 private immutable relayOverhead;
    /// Gas kept back for the work after the relayed call returns.
    uint256 private constant POST_CALL_RESERVE = 60_000;
    /// Charged on top of the gas measured inside relayCall: the intrinsic
    /// 21000 and the accounting after the measurement.
    uint256 private constant CHARGE_OVERHEAD = 21_000 + 13_000;
    /// secp256k1 order / 2: larger s values are the malleable twins.
    uint256 private constant HALF_CURVE_ORDER =
        0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0;

    mapping(address => Relay) private relays;
    mapping(address => uint256) private balances;
    mapping(address => uint256) private nonces;

    event Staked(address indexed relay, uint256 stake, uint256 unstakeDelay);
    event RelayAdded(
        address indexed relay,
        address indexed owner,
        uint256 transactionFee,
        uint256 stake,
        uint256 unstakeDelay,
        string url
    );
    event RelayRemoved(address indexed relay, uint256 unstakeTime);
    event Unstaked(address indexed relay, uint256 stake);
    event Deposited(address indexed recipient, address indexed from, uint256 amount);
    event Withdrawn(address indexed dest, uint256 amount);
    event CanRelayFailed(
        address indexed relay, address indexed from, address indexed to, bytes4 selector, uint256 reason
    );
    event TransactionRelayed(
        address indexed relay, address indexed from, address indexed to, bytes4 selector, uint8 status, uint256 charge
    );
    event Penalized(address indexed relay, address sender, uint256 amount);

    constructor() {
        relayOverhead = 150_000;
    }

    // ---- stake and registration ----------------------------------------

    /// Adds msg.value to the relay's stake; the first staker becomes its owner.
    function stake(address relayaddr, uint256 unstakeDelay) external payable {
        require(relayaddr != address(0), "RelayHub: zero relay address");
        require(relayaddr != msg.sender, "RelayHub: relay cannot stake itself");
        require(msg.value > 0, "RelayHub: stake is zero");
        require(unstakeDelay <= MAX_UNSTAKE_DELAY, "RelayHub: unstake delay too long");
        Relay storage r = relays[relayaddr];
        if (r.owner == address(0)) {
            r.owner = msg.sender;
            r.state = RelayState.Staked;
        } else {
            require(r.owner == msg.sender, "RelayHub: not the relay's owner");
            require(
                r.state == RelayState.Staked || r.state == RelayState.Registered,
                "RelayHub: relay removed or penalized"
            );
            require(unstakeDelay >= r.unstakeDelay, "RelayHub: unstake delay cannot be lowered");
        }
        r.totalStake += msg.value;
        r.unstakeDelay = unstakeDelay;
        emit Staked(relayaddr, r.totalStake, unstakeDelay);
    }

    /// Registers (or registers again) the sending relay with its fee and URL.
    function registerRelay(uint256 transactionFee, string memory url) external {
        Relay storage r = relays[msg.sender];
        require(
            r.state == RelayState.Staked || r.state == RelayState.Registered,
            "RelayHub: relay not staked, or removed"
        );
        require(transactionFee <= MAX_FEE, "RelayHub: fee too high");
        r.state = RelayState.Registered;
        r.transactionFee = transactionFee;
        emit RelayAdded(msg.sender, r.owner, transactionFee, r.totalStake, r.unstakeDelay, url);
    }

    /// The owner withdraws the relay from service; unstaking is possible
    /// unstakeDelay seconds later.
    function removeRelayByOwner(address relay) external {
        Relay storage r = relays[relay];
        require(r.owner == msg.sender, "RelayHub: not the relay's owner");
        require(
            r.state == RelayState.Staked || r.state == RelayState.Registered,
            "RelayHub: relay already removed or penalized"
        );
        r.state = RelayState.Removed;
        r.unstakeTime = block.timestamp + r.unstakeDelay;
        emit RelayRemoved(relay, r.unstakeTime);
    }

    /// Pays a removed relay's stake back to its owner once the unstake time
    /// has come, and deletes the relay's record.
    function unstake(address relay) external {
        Relay storage r = relays[relay];
        require(r.owner == msg.sender, "RelayHub: not the relay's owner");
        require(r.state == RelayState.Removed, "RelayHub: relay not removed");
        require(block.timestamp >= r.unstakeTime, "RelayHub: unstake time not reached");
        uint256 amount = r.totalStake;
        address payable owner = payable(r.owner);
        delete relays[relay];
        emit Unstaked(relay, amount);
        _pay(owner, amount);
    }

    function getRelay(address relay)
        external
        view
        returns (uint256 totalStake, uint256 unstakeDelay, uint256 unstakeTime, address owner, RelayState state)
    {
        Relay storage r = relays[relay];
        return (r.totalStake, r.unstakeDelay, r.unstakeTime, r.owner, r.state);
    }

    // ---- deposits ---------------------------------------------------------

    function depositFor(address target) external payable {
        require(target != address(0), "RelayHub: zero target");
        require(msg.value > 0, "RelayHub: deposit is zero");
        balances[target] += msg.value;
        emit Deposited(target, msg.sender, msg.value);
    }

    function balanceOf(address target) external view returns (uint256) {
        return balances[target];
    }

    /// Pays `amount` of the sender's own hub balance to the sender.
    function withdraw(uint256 amount) external {
        require(balances[msg.sender] >= amount, "RelayHub: insufficient balance");
        balances[msg.sender] -= amount;
        emit Withdrawn(msg.sender, amount);
        _pay(payable(msg.sender), amount);
    }

    // ---- relaying ---------------------------------------------------------

    function canRelay(
        address relay,
        address from,
        address to,
        bytes memory encodedFunction,
        uint256 transactionFee,
        uint256 gasPrice,
        uint256 gasLimit,
        uint256 nonce,
        bytes memory signature,
        bytes memory approvalData
    ) public view returns (uint256 status, bytes memory recipientContext) {
        Request memory q = Request(relay, from, to, encodedFunction, transactionFee, gasPrice, gasLimit, nonce);
        return _canRelay(q, signature, approvalData);
    }

    function relayCall(
        address from,
        address to,
        bytes memory encodedFunction,
        uint256 transactionFee,
        uint256 gasPrice,
        uint256 gasLimit,
        uint256 nonce,
        bytes memory signature,
        bytes memory approvalData
    ) external {
        uint256 startGas = gasleft();
        Request memory q = Request(msg.sender, from, to, encodedFunction, transactionFee, gasPrice, gasLimit, nonce);
        (uint256 status,) = _canRelay(q, signature, approvalData);
        uint256 maxCharge = maxPossibleCharge(gasLimit, gasPrice, transactionFee);
        if (status == OK && balances[to] < maxCharge) status = DEPOSIT_TOO_LOW;
        if (status == OK && tx.gasprice < gasPrice) status = GAS_PRICE_BELOW_REQUEST;
        if (status != OK) {
            emit CanRelayFailed(msg.sender, from, to, _selector(encodedFunction), status);
            return;
        }
        _execute(q, maxCharge, startGas);
    }

    function requiredGas(uint256 relayedCallStipend) public view returns (uint256) {
        return _requiredGas(relayedCallStipend);
    }

    function maxPossibleCharge(uint256 relayedCallStipend, uint256 gasPrice, uint256 transactionFee)
        public
        view
        returns (uint256)
    {
        return _requiredGas(relayedCallStipend) * gasPrice * (100 + transactionFee) / 100;
    }

    function getNonce(address from) external view returns (uint256) {
        return nonces[from];
    }

    // ---- penalties --------------------------------------------------------

    function penalizeRepeatedNonce(
        bytes memory unsignedTx1,
        bytes memory signature1,
        bytes memory unsignedTx2,
        bytes memory signature2
    ) external {
        require(keccak256(unsignedTx1) != keccak256(unsignedTx2), "RelayHub: transactions are equal");
        address relay = _recover(keccak256(unsignedTx1), signature1);
        require(relay != address(0), "RelayHub: bad signature");
        require(relay == _recover(keccak256(unsignedTx2), signature2), "RelayHub: different signers");
        RawTx memory t1 = _decodeTx(unsignedTx1);
        RawTx memory t2 = _decodeTx(unsignedTx2);
        require(t1.nonce == t2.nonce, "RelayHub: different nonces");
        _penalize(relay);
    }

    function penalizeIllegalTransaction(bytes memory unsignedTx, bytes memory signature) external {
        address relay = _recover(keccak256(unsignedTx), signature);
        require(relay != address(0), "RelayHub: bad signature");
        RawTx memory t = _decodeTx(unsignedTx);
        if (t.to == address(this)) {
            bytes4 sel = _selector(t.data);
            require(
                sel != this.relayCall.selector && sel != this.registerRelay.selector,
                "RelayHub: legal relay transaction"
            );
        }
        _penalize(relay);
    }

    // ---- internals --------------------------------------------------------

    function _requiredGas(uint256 stipend) private view returns (uint256) {
        return stipend + stipend / 63 + relayOverhead;
    }

    function _canRelay(Request memory q, bytes memory signature, bytes memory approvalData)
        private
        view
        returns (uint256 status, bytes memory recipientContext)
    {
        Relay storage r = relays[q.relay];
        if (r.state != RelayState.Registered) return (RELAY_NOT_REGISTERED, "");
        address signer = _recover(_signedDigest(q), signature);
        if (signer == address(0) || signer != q.from) return (WRONG_SIGNATURE, "");
        if (q.nonce != nonces[q.from]) return (WRONG_NONCE, "");
        if (
            q.transactionFee < r.transactionFee || q.transactionFee > MAX_FEE || q.gasPrice == 0
                || q.gasPrice > MAX_GAS_PRICE || q.gasLimit > MAX_RELAYED_GAS
        ) return (UNACCEPTABLE_TERMS, "");
        if (q.to == address(this) || q.to.code.length == 0) return (RECIPIENT_REFUSED, "");
        (bool ok, bytes memory answer) = q.to.staticcall{gas: ACCEPT_GAS}(
            abi.encodeWithSignature(
                "acceptRelayedCall(address,address,bytes,bytes)", q.relay, q.from, q.encodedFunction, approvalData
            )
        );
        if (!ok || answer.length < 32) return (OK, "");
        if (abi.decode(answer, (uint256)) != 0) return (RECIPIENT_REFUSED, answer);
        return (OK, answer);
    }

    /// Runs an accepted request: takes the nonce, reserves the maximum charge,
    /// makes the call with the sender appended, then settles the charge.
    function _execute(Request memory q, uint256 maxCharge, uint256 startGas) private {
        require(
            gasleft() >= q.gasLimit + q.gasLimit / 63 + POST_CALL_RESERVE, "RelayHub: not enough gas for relayed call"
        );
        nonces[q.from] = q.nonce + 1;
        // Reserved before the call, so that the recipient cannot spend it
        // from inside the call.
        balances[q.to] -= maxCharge;
        (bool ok,) = q.to.call{gas: q.gasLimit}(abi.encodePacked(q.encodedFunction, q.from));
        uint256 gasSpent = startGas - gasleft() + CHARGE_OVERHEAD + 16 * msg.data.length;
        uint256 charge = gasSpent * q.gasPrice * (100 + q.transactionFee) / 100;
        if (charge > maxCharge) charge = maxCharge;
        balances[q.to] += maxCharge - charge;
        balances[relays[q.relay].owner] += charge;
        emit TransactionRelayed(q.relay, q.from, q.to, _selector(q.encodedFunction), ok ? CALL_OK : CALL_FAILED, charge);
    }

    function _signedDigest(Request memory q) private view returns (bytes32) {
        bytes32 requestHash = keccak256(
            abi.encode(
                REQUEST_TAG,
                block.chainid,
                address(this),
                q.relay,
                q.from,
                q.to,
                keccak256(q.encodedFunction),
                q.transactionFee,
                q.gasPrice,
                q.gasLimit,
                q.nonce
            )
        );
        return keccak256(abi.encodePacked("\x19Ethereum Signed Message:\n32", requestHash));
    }

    /// The signer of `digest`, or the zero address for any malformed signature.
    function _recover(bytes32 digest, bytes memory signature) private pure returns (address) {
        if (signature.length != 65) return address(0);
        bytes32 r;
        bytes32 s;
        uint8 v;
        assembly {
            r := mload(add(signature, 32))
            s := mload(add(signature, 64))
            v := byte(0, mload(add(signature, 96)))
        }
        if (v != 27 && v != 28) return address(0);
        if (uint256(s) > HALF_CURVE_ORDER) return address(0);
        return ecrecover(digest, v, r, s);
    }

    function _selector(bytes memory data) private pure returns (bytes4 sel) {
        if (data.length < 4) return bytes4(0);
        assembly {
            sel := mload(add(data, 32))
        }
    }

    function _penalize(address relay) private {
        Relay storage r = relays[relay];
        require(r.totalStake > 0 && r.state != RelayState.Penalized, "RelayHub: relay not staked");
        uint256 amount = r.totalStake;
        r.totalStake = 0;
        r.state = RelayState.Penalized;
        emit Penalized(relay, msg.sender, amount);
        _pay(payable(msg.sender), amount);
    }

    function _pay(address payable dest, uint256 amount) private {
        (bool ok,) = dest.call{value: amount}("");
        require(ok, "RelayHub: payment failed");
    }

    // ---- legacy transaction decoding (RLP) --------------------------------

    struct RawTx {
        uint256 nonce;
        address to;
        bytes data;
    }

    /// Decodes the unsigned RLP encoding of a legacy transaction:
    /// [nonce, gasPrice, gas, to, value, data] or, under EIP-155,
    /// [nonce, gasPrice, gas, to, value, data, chainId, 0, 0] naming this chain.
    function _decodeTx(bytes memory raw) private view returns (RawTx memory t) {
        (uint256 listOffset, uint256 listLength, bool isList) = _rlpItem(raw, 0);
        require(isList && listOffset + listLength == raw.length, "RelayHub: not an RLP list");
        uint256[9] memory offsets;
        uint256[9] memory lengths;
        uint256 count;
        uint256 pos = listOffset;
        while (pos < raw.length) {
            require(count < 9, "RelayHub: too many transaction fields");
            (uint256 o, uint256 l, bool nested) = _rlpItem(raw, pos);
            require(!nested, "RelayHub: nested list in transaction");
            offsets[count] = o;
            lengths[count] = l;
            count++;
            pos = o + l;
        }
        require(pos == raw.length, "RelayHub: truncated transaction");
        require(count == 6 || count == 9, "RelayHub: not a legacy transaction");
        if (count == 9) {
            require(_rlpUint(raw, offsets[6], lengths[6]) == block.chainid, "RelayHub: other chain");
            require(lengths[7] == 0 && lengths[8] == 0, "RelayHub: bad EIP-155 fields");
        }
        t.nonce = _rlpUint(raw, offsets[0], lengths[0]);
        require(lengths[3] == 20 || lengths[3] == 0, "RelayHub: bad recipient");
        if (lengths[3] == 20) t.to = address(uint160(_rlpUint(raw, offsets[3], 20)));
        t.data = new bytes(lengths[5]);
        for (uint256 i = 0; i < lengths[5]; i++) {
            t.data[i] = raw[offsets[5] + i];
        }
    }

    /// The payload offset and length of the RLP item starting at `pos`, and
    /// whether it is a list. Reverts when the item runs past the input.
    function _rlpItem(bytes memory raw, uint256 pos)
        private
        pure
        returns (uint256 offset, uint256 length, bool isList)
    {
        require(pos < raw.length, "RelayHub: truncated RLP");
        uint8 b = uint8(raw[pos]);
        if (b < 0x80) {
            (offset, length) = (pos, 1);
        } else if (b <= 0xb7) {
            (offset, length) = (pos + 1, b - 0x80);
        } else if (b <= 0xbf) {
            uint256 n = b - 0xb7;
            (offset, length) = (pos + 1 + n, _rlpUint(raw, pos + 1, n));
        } else if (b <= 0xf7) {
            (offset, length, isList) = (pos + 1, b - 0xc0, true);
        } else {
            uint256 n = b - 0xf7;
            (offset, length, isList) = (pos + 1 + n, _rlpUint(raw, pos + 1, n), true);
        }
        require(offset + length <= raw.length, "RelayHub: truncated RLP");
    }

    /// A big-endian number of at most 32 bytes at raw[offset, offset + length).
    function _rlpUint(bytes memory raw, uint256 offset, uint256 length) private pure returns (uint256 v) {
        require(length <= 32 && offset + length <= raw.length, "RelayHub: bad RLP number");
        for (uint256 i = 0; i < length; i++) {
            v = (v << 8) | uint8(raw[offset + i]);
        }
    }
}
