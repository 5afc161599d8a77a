// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import "./Governed.sol";

contract AgentRegistry is Governed {
    struct Agent {
        string multiaddr;
        address payment;
        bool active;
        uint256 lastHeartbeat;
    }

    uint256 public constant REGISTRATION_FEE = 0.1 ether;
    mapping(string => Agent) public agents;
    mapping(string => bool) private known;
    string[] private peerIds;

    uint256 public registrationFeeProposedAt;
    uint256 public proposedRegistrationFee;

    event AgentRegistered(string peerId, address payment);

    function register(string calldata peerId, string calldata multiaddr) external payable {
        require(!known[peerId], "Already registered");
        require(msg.value >= REGISTRATION_FEE, "Insufficient registration fee");
        known[peerId] = true;
        peerIds.push(peerId);
        agents[peerId] = Agent(multiaddr, msg.sender, true, block.timestamp);
        emit AgentRegistered(peerId, msg.sender);
    }

    function updateMultiaddr(string calldata peerId, string calldata multiaddr) external {
        Agent storage a = agents[peerId];
        require(a.payment == msg.sender, "Not agent owner");
        a.multiaddr = multiaddr;
        a.active = true;
    }

    function heartbeat(string calldata peerId) external {
        Agent storage a = agents[peerId];
        require(a.payment == msg.sender, "Not agent owner");
        a.lastHeartbeat = block.timestamp;
    }

    function deactivate(string calldata peerId) external {
        Agent storage a = agents[peerId];
        require(a.payment == msg.sender, "Not agent owner");
        a.active = false;
    }

    function getActiveAgents(uint256 offset, uint256 limit)
        external view returns (string[] memory ids, string[] memory addrs)
    {
        uint256 active = 0;
        for (uint256 i = 0; i < peerIds.length; i++) if (agents[peerIds[i]].active) active++;
        uint256 n = offset >= active ? 0 : (active - offset < limit ? active - offset : limit);
        ids = new string[](n);
        addrs = new string[](n);
        uint256 seen = 0;
        uint256 k = 0;
        for (uint256 i = 0; i < peerIds.length && k < n; i++) {
            if (!agents[peerIds[i]].active) continue;
            if (seen++ < offset) continue;
            ids[k] = peerIds[i];
            addrs[k] = agents[peerIds[i]].multiaddr;
            k++;
        }
    }

    function proposeRegistrationFee(uint256 fee, uint256 at) external onlyOwner {
        proposedRegistrationFee = fee;
        registrationFeeProposedAt = at;
    }
}
