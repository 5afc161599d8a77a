// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import "./Governed.sol";

contract FeeCollector is Governed {
    uint256 public signatureFee;
    mapping(address => uint256) public earnings;

    uint256 public feeProposedAt;
    uint256 public proposedFee;
    uint256 public treasuryProposedAt;
    address public proposedTreasury;
    uint256 public reserveProposedAt;
    address public proposedReserve;

    event FeePaid(string walletId, uint256 amount, uint256 recipients);

    constructor(uint256 fee) { signatureFee = fee; }

    function collectFee(string calldata walletId, address[] calldata recipients) external payable {
        require(msg.value >= signatureFee, "Insufficient fee");
        require(recipients.length > 0, "No recipients");
        uint256 share = msg.value / recipients.length;
        for (uint256 i = 0; i < recipients.length; i++) earnings[recipients[i]] += share;
        earnings[recipients[0]] += msg.value - share * recipients.length;
        emit FeePaid(walletId, msg.value, recipients.length);
    }

    function withdraw() external {
        uint256 amount = earnings[msg.sender];
        require(amount > 0, "No earnings");
        earnings[msg.sender] = 0;
        (bool ok, ) = msg.sender.call{value: amount}("");
        require(ok, "Transfer failed");
    }

    function setSignatureFee(uint256 fee) external onlyOwner { signatureFee = fee; }

    function proposeFee(uint256 fee, uint256 at) external onlyOwner { proposedFee = fee; feeProposedAt = at; }
    function proposeTreasury(address t, uint256 at) external onlyOwner { proposedTreasury = t; treasuryProposedAt = at; }
    function proposeReserve(address r, uint256 at) external onlyOwner { proposedReserve = r; reserveProposedAt = at; }
}
