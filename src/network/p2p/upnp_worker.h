// UPnP port mapping on a thread of its own.
//
// Every call to the router blocks, and SSDP discovery alone waits a couple of seconds per device
// type it asks for. So the mapping service, its device and its timer live on a private io_context
// run by one thread, and the network never waits for a router call in progress: dropping the
// worker cancels what has not started (no new mapping is asked for), lets the thread release the
// mappings we hold, and waits for that only briefly and only when no discovery is under way. The
// thread owns everything it touches, so it may finish on its own after the network is gone.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "libs/p2p/multiaddr.h"
#include "libs/p2p/relay/upnp.h"

namespace tallowmar::network::p2p {

class UpnpWorker {
 public:
  // How long dropping the worker waits for the mappings to be released when the thread is idle.
  static constexpr std::chrono::milliseconds kReleaseGrace{1000};

  // `on_event` runs on the worker's thread; it must be safe to call from there (a channel send).
  UpnpWorker(std::unique_ptr<::p2p::upnp::Igd> device, ::p2p::upnp::Config config,
             std::function<void(const ::p2p::upnp::Event&)> on_event);
  ~UpnpWorker();
  UpnpWorker(const UpnpWorker&) = delete;
  UpnpWorker& operator=(const UpnpWorker&) = delete;

  // Our listen addresses; the ports of the TCP ones are mapped.
  void set_listen_addrs(std::vector<::p2p::Multiaddr> addrs);
  void start();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace tallowmar::network::p2p
