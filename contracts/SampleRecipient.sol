// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// @title SampleRecipient, a relay recipient for tests and the demo
///
/// A counter that remembers who called it last. When the hub calls it, the
/// real sender is the last 20 bytes of the call data (the hub appends it);
/// any other caller is itself the sender.
contract SampleRecipient {
    address public immutable hub;
    address public immutable owner;

    uint256 public counter;
    address public lastSender;
    string public lastMessage;
    mapping(address => bool) public refused;

    event Incremented(address indexed sender, uint256 counter);
    event Said(address indexed sender, string message);

    constructor(address hub_) {
        hub = hub_;
        owner = msg.sender;
    }

    function increment() external {
        counter += 1;
        lastSender = _msgSender();
        emit Incremented(lastSender, counter);
    }

    function say(string calldata message) external {
        lastMessage = message;
        lastSender = _msgSender();
        emit Said(lastSender, message);
    }

    /// Always fails: a relayed call that reverts.
    function fail() external pure {
        revert("SampleRecipient: fail");
    }

    /// Never returns: uses up all the gas it is given.
    function spin() external pure {
        while (true) {}
    }

    /// The owner can make the hub's canRelay refuse requests from `from`.
    function setRefused(address from, bool isRefused) external {
        require(msg.sender == owner, "SampleRecipient: not the owner");
        refused[from] = isRefused;
    }

    /// The hub's hook: 0 accepts, anything else refuses.
    function acceptRelayedCall(address, address from, bytes calldata, bytes calldata)
        external
        view
        returns (uint256)
    {
        return refused[from] ? 1 : 0;
    }

    function _msgSender() internal view returns (address sender) {
        if (msg.sender == hub && msg.data.length >= 24) {
            assembly {
                sender := shr(96, calldataload(sub(calldatasize(), 20)))
            }
        } else {
            sender = msg.sender;
        }
    }
}
