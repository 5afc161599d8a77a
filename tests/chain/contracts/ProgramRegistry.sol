// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

interface IWalletOwners {
    function getWalletOwner(string calldata walletId) external view returns (address);
}

// Policy programs for wallets. A program is filed under the Keccak-256 of its bytecode, so an id
// names exactly one program; only a wallet's owner, as the wallet factory records it, may attach a
// program to the wallet or detach one from it, and a wallet without an owner takes none.
contract ProgramRegistry {
    event ProgramDeployed(bytes32 indexed programId, address indexed deployer, bytes bytecode);
    event ProgramAttached(bytes32 indexed programId, string walletId);
    event ProgramDetached(bytes32 indexed programId, string walletId);

    IWalletOwners public immutable walletFactory;
    mapping(bytes32 => bool) public deployed;

    constructor(address factory) { walletFactory = IWalletOwners(factory); }

    function deployProgram(bytes calldata bytecode) external returns (bytes32 programId) {
        require(bytecode.length > 0, "Empty program");
        programId = keccak256(bytecode);
        require(!deployed[programId], "Program exists");
        deployed[programId] = true;
        emit ProgramDeployed(programId, msg.sender, bytecode);
    }

    function attachProgram(bytes32 programId, string calldata walletId) external {
        require(deployed[programId], "Unknown program");
        requireOwner(walletId);
        emit ProgramAttached(programId, walletId);
    }

    function detachProgram(bytes32 programId, string calldata walletId) external {
        requireOwner(walletId);
        emit ProgramDetached(programId, walletId);
    }

    function requireOwner(string calldata walletId) private view {
        address owner = walletFactory.getWalletOwner(walletId);
        require(owner != address(0), "Wallet has no owner");
        require(owner == msg.sender, "Not the wallet owner");
    }
}
