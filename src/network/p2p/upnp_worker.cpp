#include "src/network/p2p/upnp_worker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <optional>

#include "src/network/p2p/log.h"

namespace tallowmar::network::p2p {

namespace asio = boost::asio;
namespace upnp = ::p2p::upnp;

namespace {

struct DeviceState {
  std::atomic<bool> stopped{false};
  std::atomic<bool> discovering{false};
};

// The router with a stop switch: once stopped it asks for nothing new (a discovery that was under
// way still returns, but what it found is not used to map anything); deleting our mappings still
// goes through, so the release at shutdown works.
class StoppableIgd final : public upnp::Igd {
 public:
  StoppableIgd(std::unique_ptr<upnp::Igd> inner, std::shared_ptr<DeviceState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  base::Result<upnp::Gateway> discover() override {
    if (state_->stopped) return base::Error{"UPnP stopped"};
    state_->discovering = true;
    auto found = inner_->discover();
    state_->discovering = false;
    return found;
  }
  base::Result<void> add_tcp_mapping(std::uint16_t external_port, const std::string& internal_ip,
                                     std::uint16_t internal_port, std::chrono::seconds lease,
                                     const std::string& description) override {
    if (state_->stopped) return base::Error{"UPnP stopped"};
    return inner_->add_tcp_mapping(external_port, internal_ip, internal_port, lease, description);
  }
  base::Result<void> delete_tcp_mapping(std::uint16_t external_port) override {
    return inner_->delete_tcp_mapping(external_port);
  }

 private:
  std::unique_ptr<upnp::Igd> inner_;
  std::shared_ptr<DeviceState> state_;
};

}  // namespace

// Everything the thread touches. Members go in reverse order: the service (and its timer) before
// the io_context they live on.
struct UpnpWorker::Shared {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<DeviceState> device = std::make_shared<DeviceState>();
  std::shared_ptr<upnp::Service> service;
  std::promise<void> finished;
};

UpnpWorker::UpnpWorker(std::unique_ptr<upnp::Igd> device, upnp::Config config,
                       std::function<void(const upnp::Event&)> on_event)
    : shared_(std::make_shared<Shared>()) {
  auto& s = *shared_;
  s.work.emplace(s.io.get_executor());
  // One thread runs both the device calls and the service's own handlers, one at a time.
  s.service = upnp::Service::create(s.io.get_executor(), s.io.get_executor(),
                                    std::make_unique<StoppableIgd>(std::move(device), s.device), std::move(config));
  s.service->observe(std::move(on_event));
  finished_ = s.finished.get_future();
  thread_ = std::thread([shared = shared_] {
    try {
      shared->io.run();
    } catch (const std::exception& e) {
      logger()->error("UPnP worker stopped: {}", e.what());
    }
    shared->finished.set_value();
  });
}

UpnpWorker::~UpnpWorker() {
  auto& s = *shared_;
  s.device->stopped = true;
  const bool discovering = s.device->discovering;
  asio::post(s.io, [shared = shared_] {
    shared->service->stop();  // queues the release of our mappings behind any call in progress
    shared->work.reset();     // the thread ends once that is done
  });
  // Idle, the release is a few quick calls to the router: a clean shutdown leaves no port open
  // there. A discovery under way may take seconds more; the thread finishes without us.
  if (!discovering && finished_.wait_for(kReleaseGrace) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void UpnpWorker::set_listen_addrs(std::vector<::p2p::Multiaddr> addrs) {
  asio::post(shared_->io, [shared = shared_, addrs = std::move(addrs)] { shared->service->set_listen_addrs(addrs); });
}

void UpnpWorker::start() {
  asio::post(shared_->io, [shared = shared_] { shared->service->start(); });
}

}  // namespace tallowmar::network::p2p
