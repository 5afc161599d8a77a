// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import "./Governed.sol";

contract WalletFactory is Governed {
    struct Wallet {
        address owner;
        bytes publicKey;
        string[] committee;
        uint16 threshold;
    }

    mapping(address => bool) public registrars;
    mapping(string => Wallet) private wallets;
    mapping(string => bool) private exists;

    event WalletRegistered(string walletId, address owner, uint16 threshold);

    function setRegistrar(address registrar, bool allowed) external onlyOwner { registrars[registrar] = allowed; }

    function registerWallet(string calldata walletId, bytes calldata publicKey, string[] calldata committee,
                            uint16 threshold, address creator) external {
        require(registrars[msg.sender], "Not authorized registrar");
        require(!exists[walletId], "Wallet exists");
        exists[walletId] = true;
        Wallet storage w = wallets[walletId];
        w.owner = creator;
        w.publicKey = publicKey;
        for (uint256 i = 0; i < committee.length; i++) w.committee.push(committee[i]);
        w.threshold = threshold;
        emit WalletRegistered(walletId, creator, threshold);
    }

    function getWalletOwner(string calldata walletId) external view returns (address) { return wallets[walletId].owner; }

    function getWallet(string calldata walletId)
        external view returns (bytes memory publicKey, string[] memory committee, uint16 threshold)
    {
        Wallet storage w = wallets[walletId];
        return (w.publicKey, w.committee, w.threshold);
    }
}
