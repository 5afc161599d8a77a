// Runs the agent binary as a child process with its own temporary HOME, for tests.
//
// The child's standard output and error go to a file of its own in that HOME; it dies with the test
// runner (PR_SET_PDEATHSIG), and the destructor kills it by pid and removes the temporary tree,
// so a failing test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Agent {
 public:
  Agent(const TempHome& home, std::vector<std::string> args, std::map<std::string, std::string> env = {});
  // The agent with a terminal on its standard output (run under script(1)), as an operator at a
  // console starts it; pid() is then the script process.
  static std::unique_ptr<Agent> under_terminal(const TempHome& home, const std::vector<std::string>& args);
  // The agent executable at another path (a copy of the built one), as an upgraded install runs it.
  static std::unique_ptr<Agent> at(const TempHome& home, const std::string& binary, std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {});
  ~Agent();
  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits for the exit status (or a signal number + 128), killing the child after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void signal(int sig) const;

 private:
  Agent(const TempHome& home, std::string program, std::vector<std::string> args,
        std::map<std::string, std::string> env);
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::optional<int> status_;
};

// Polls `cond` until it holds or `limit` passes: every 20 ms for the first two seconds, then at a
// tenth of the time waited so far (at most every 250 ms), so that a condition met within a second
// is seen at once and a long wait does not keep the agents answering fifty requests a second.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A loopback HTTP server that answers every request with `status` and `body`, on a free port.
class FixtureServer {
 public:
  FixtureServer(int status, std::string body);
  ~FixtureServer();
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  struct Impl;
  Impl* impl_;
};

// A TCP port on 127.0.0.1 that was free when asked.
int free_port();

// A loopback HTTP/1.1 server on a free port, one connection per request. Each request is answered
// by `respond`, or, for a silent server, accepted and never answered (a hung service). Every
// request it read is kept, so a test can check what was, or was not, asked.
class HttpFixture {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hold = false;  // accept the request and never answer it (the connection stays open)
  };
  struct Seen {
    std::string head;  // request line and headers
    std::string body;
  };
  using Responder = std::function<Reply(const Seen&)>;

  explicit HttpFixture(Responder respond);
  static std::unique_ptr<HttpFixture> silent();
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<Seen> requests() const;

 private:
  HttpFixture(Responder respond, bool silent);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace harness
