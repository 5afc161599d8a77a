// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// The governance surface the agent's upgrade monitor reads. Tests set the proposals directly.
contract Governed {
    address public owner;
    address public proposedImplementation;
    uint256 public upgradeProposedAt;
    bool public paused;

    constructor() { owner = msg.sender; }

    modifier onlyOwner() { require(msg.sender == owner, "Not owner"); _; }

    function proposeUpgrade(address impl, uint256 at) external onlyOwner {
        proposedImplementation = impl;
        upgradeProposedAt = at;
    }

    function setPaused(bool p) external onlyOwner { paused = p; }
}
