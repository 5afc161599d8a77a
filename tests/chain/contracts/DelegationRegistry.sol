// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// The delegation registry an agent is configured with. Agents only name its address at start-up:
// grants are made and checked over the agents' HTTP API, so the contract holds nothing.
contract DelegationRegistry {
    string public constant name = "DelegationRegistry";
}
