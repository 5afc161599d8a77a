// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// A wallet factory with nothing beyond the calls the agent may count on from any network's factory:
// the registration, the owner query and the registrar switch, with the full test factory's
// signatures and refusals. Any other call (getWallet among them) reverts without a reason.
contract MinimalWalletFactory {
    address private immutable admin;
    mapping(address => bool) private registrars;
    mapping(string => address) private owners;
    mapping(string => bool) private taken;

    constructor() { admin = msg.sender; }

    function setRegistrar(address registrar, bool allowed) external {
        require(msg.sender == admin, "Not owner");
        registrars[registrar] = allowed;
    }

    function registerWallet(string calldata walletId, bytes calldata, string[] calldata, uint16, address creator)
        external
    {
        require(registrars[msg.sender], "Not authorized registrar");
        require(!taken[walletId], "Wallet exists");
        taken[walletId] = true;
        owners[walletId] = creator;
    }

    function getWalletOwner(string calldata walletId) external view returns (address) { return owners[walletId]; }
}
