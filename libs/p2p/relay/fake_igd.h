// A UPnP Internet gateway device on loopback for the tests: it serves a root description with a
// WANIPConnection service and answers GetExternalIPAddress, AddPortMapping and DeletePortMapping
// SOAP calls, recording each. Plain HTTP/1.1, one request per connection, on its own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace p2p::upnp::testing {

// One background thread runs the accept loop in serve(), takes connections one after another and
// gets each reply from answer(). The test's thread asks for root_url() and reads the log through
// calls(); m_ guards that log because both threads use it.
class FakeIgdServer {
 public:
  explicit FakeIgdServer(std::string external_ip) : external_ip_(std::move(external_ip)) {
    // Started in the body, once all members exist: serve() reads stop_, which is declared after
    // thread_ and would not be built yet if the initialiser list started the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeIgdServer() {
    // The flag must be set before the poke. Otherwise serve() could take the poke for a request
    // and block reading its headers, while join() waits here with the poke socket still open.
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the blocking accept
    thread_.join();
  }
  std::string root_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rootDesc.xml";
  }
  // "Action arg=value arg=value" per SOAP call, in order.
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  // Matches a plain element without attributes and returns its text, or an empty string when the
  // element is absent.
  static std::string arg(const std::string& body, const std::string& name) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
    return "";
  }

  std::string answer(const std::string& path, const std::string& headers, const std::string& body) {
    if (path == "/rootDesc.xml") return root_desc();
    std::smatch m;
    std::string action;
    // The action is the word after '#' at the end of a header line, with or without a closing
    // quote: a line ending in #AddPortMapping" gives AddPortMapping.
    if (std::regex_search(headers, m, std::regex("#([A-Za-z]+)\"?\\r\\n", std::regex::icase))) action = m[1];
    std::string record = action;
    if (action == "AddPortMapping")
      record += " port=" + arg(body, "NewExternalPort") + " client=" + arg(body, "NewInternalClient") +
                " lease=" + arg(body, "NewLeaseDuration") + " proto=" + arg(body, "NewProtocol");
    if (action == "DeletePortMapping") record += " port=" + arg(body, "NewExternalPort");
    {
      std::lock_guard l(m_);
      calls_.push_back(record);
    }
    std::string inner = action == "GetExternalIPAddress"
                            ? "<NewExternalIPAddress>" + external_ip_ + "</NewExternalIPAddress>"
                            : "";
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
           "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>\r\n";
  }

  // The WANIPConnection service sits two device levels down and after another service, so a client
  // has to search the tree by service type to find its control URL.
  static std::string root_desc() {
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>test gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
)";
  }

  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // The poke from the destructor also ends up here: continue goes back to the loop condition,
      // which then sees stop_ and ends the thread.
      if (ec || stop_) continue;
      boost::asio::streambuf buf;
      boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string data(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      auto end = data.find("\r\n\r\n");
      // The headers keep their last line break, which the action pattern in answer() needs when
      // that header comes last. read_until() may have read past the blank line, so the body starts
      // with whatever arrived already.
      std::string headers = data.substr(0, end + 2), body = data.substr(end + 4);
      std::smatch m;
      std::size_t length = 0;
      if (std::regex_search(headers, m, std::regex("content-length: *([0-9]+)", std::regex::icase))) length = std::stoul(m[1]);
      // Reads the rest of the body: with a length of 600 and 200 bytes already here, 400 are still
      // awaited. Without a length header the target is 0 and nothing more is read.
      while (body.size() < length) {
        char tmp[4096];
        auto n = s.read_some(boost::asio::buffer(tmp), ec);
        if (ec) break;
        body.append(tmp, n);
      }
      std::string path;
      if (std::regex_search(headers, m, std::regex("^[A-Z]+ ([^ ]+) "))) path = m[1];
      auto content = answer(path, headers, body);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
      // A write error lands in ec instead of throwing, so a client that hangs up early does not
      // end the thread. The socket closes as the iteration ends, matching the "Connection: close"
      // header.
      boost::asio::write(s, boost::asio::buffer(reply), ec);
    }
  }

  std::string external_ip_;
  boost::asio::io_context io_;
  // Port 0 lets the system pick a free port, which root_url() reads back. io_ must stay declared
  // above, as the acceptor is built on it.
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex m_;
  std::vector<std::string> calls_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace p2p::upnp::testing
