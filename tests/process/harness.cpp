/*
 * Runs the agent binary as a child process in a throwaway home directory and provides small
 * loopback HTTP servers for it to talk to. An agent's stdout and stderr go to one file in that
 * home, which tests read back while it runs or after it ends. Waiting for an exit is built on the
 * same polling helper that tests can use for their own conditions. Each HTTP server runs one
 * thread that takes connections in turn, and its destructor wakes and joins that thread. The home
 * must outlive the agents started in it, since their output lives there.
 */
#include "tests/process/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/test_ports.h"

namespace harness {
namespace fs = std::filesystem;

namespace {
// Each run writes a file of its own: a subcommand run in an agent's HOME while the agent writes
// must not truncate the agent's output.
std::atomic<int> g_runs{0};
}  // namespace

// `mkdtemp` replaces the six X's in place, which is why it gets a mutable string. Without a home
// no test can run, so failure aborts.
TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "tallowmar-home-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempHome::~TempHome() {
  // With an error code `remove_all` reports failure instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Agent::Agent(const TempHome& home, std::vector<std::string> args, std::map<std::string, std::string> env)
    : Agent(home, TALLOWMAR_AGENT_BIN, std::move(args), std::move(env)) {}

// Runs the agent under `script`, which gives it a pseudo-terminal; `-e` passes on the agent's exit
// code and `-c` takes the command as one string. Arguments are wrapped in single quotes, so they
// must not contain one. The pid held here is that of `script`, so `signal` reaches it and not the
// agent directly.
std::unique_ptr<Agent> Agent::under_terminal(const TempHome& home, const std::vector<std::string>& args) {
  std::string command = TALLOWMAR_AGENT_BIN;
  for (const auto& a : args) command += " '" + a + "'";
  return std::unique_ptr<Agent>(new Agent(home, "/usr/bin/script", {"-qfec", command, "/dev/null"}, {}));
}

std::unique_ptr<Agent> Agent::at(const TempHome& home, const std::string& binary, std::vector<std::string> args,
                                 std::map<std::string, std::string> env) {
  return std::unique_ptr<Agent>(new Agent(home, binary, std::move(args), std::move(env)));
}

Agent::Agent(const TempHome& home, std::string program, std::vector<std::string> args,
             std::map<std::string, std::string> env)
    : out_(home.path() / ("agent-output-" + std::to_string(++g_runs) + ".txt")) {
  // HOME is overwritten whatever the caller passed, whereas the `emplace` calls below keep a value
  // the test has already set.
  env["HOME"] = home.path().string();
  env.emplace("NO_COLOR", "1");
  // No test reaches outside the machine: the update check goes to a closed loopback port.
  env.emplace("TALLOWMAR_UPDATE_URL", "http://127.0.0.1:1/latest");
  env.emplace("TALLOWMAR_IP_SERVICES", "http://127.0.0.1:1/");
  // Agents of different tests must not find each other over mDNS: each agent gets a port of its
  // own unless the test gives a group of agents one to share.
  env.emplace("TALLOWMAR_MDNS_PORT", std::to_string(free_port()));
  // Taken before the fork so that the child can compare it with its parent.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before `prctl` took effect, no death signal would ever come; a changed
    // parent pid reveals that case and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    // Both streams share this one descriptor and its offset, so stdout and stderr interleave in
    // the file and do not overwrite each other.
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Set in the child only, so the test process keeps its own environment.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // A test runner may have blocked or ignored SIGINT; the agent must see it as the operator would.
    ::signal(SIGINT, SIG_DFL);
    // The signal mask survives `execv`, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    // `execv` does not search PATH, so `program` must be a path to the file.
    std::string bin = program;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
}

Agent::~Agent() {
  // A set `status_` means `wait` has already reaped the child; its pid may then belong to another
  // process and must not be killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Reads the file afresh on each call, so a running agent yields what it has written so far.
std::string Agent::output() const {
  std::ifstream in(out_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Agent::signal(int sig) const { ::kill(pid_, sig); }

// Returns the exit code, or 128 plus the signal number: an agent killed at the limit gives 128 + 9
// = 137. The result is kept because a child can be reaped only once, so later calls return it at
// once.
int Agent::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  int st = 0;
  bool done = wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
  if (!done) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    if (cond()) return true;
    const auto waited = now - start;
    const auto step = waited < 2s ? std::chrono::steady_clock::duration(20ms)
                                  : std::min<std::chrono::steady_clock::duration>(waited / 10, 250ms);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
  }
  return cond();
}

struct FixtureServer::Impl {
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Binds and listens before the thread starts, so `url()` is usable as soon as the constructor
// returns. The response is built once and sent for each connection, whatever was asked.
FixtureServer::FixtureServer(int status, std::string body) : impl_(new Impl) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  // Port 0 let the system choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  impl_->thread = std::thread([this, response] {
    while (!impl_->stop) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The shutdown in the destructor makes the blocked `accept` fail, which ends the thread.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

FixtureServer::~FixtureServer() {
  impl_->stop = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // The thread uses `impl_`, so it must be joined before the delete.
  impl_->thread.join();
  delete impl_;
}

std::string FixtureServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest"; }

int free_port() { return base::testing::unused_port(); }

// `mu` guards `seen` and `held` while the thread runs; `respond`, `silent` and `fd` are set before
// it starts.
struct HttpFixture::Impl {
  Responder respond;
  bool silent = false;
  int fd = -1;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::vector<int> held;  // a silent server's open connections
  std::thread thread;

  // Reads one request: the head up to the blank line, then Content-Length bytes of body.
  static bool read_request(int c, Seen& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The head may arrive in pieces, so all data so far is searched each time. A connection that
    // closes early gives false and is not recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    out.head = data.substr(0, head_end);
    std::size_t length = 0;
    // Header names are case-insensitive, so the search uses a lowered copy and `out.head` stays as
    // sent. The 15 added below is the length of `content-length:`; without that header the body
    // length counts as 0.
    std::string lower = out.head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    // Part of the body may have come with the head. With a length of 5 and two bytes already here,
    // the loop reads on for the other three.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Nothing is read from a silent server's connections, so `requests()` stays empty for it.
      if (silent) {
        std::lock_guard lk(mu);
        held.push_back(c);
        continue;
      }
      Seen request;
      if (read_request(c, request)) {
        {
          // Recorded before the reply is sent, so a client that has its answer can count on the
          // request being listed. The lock is released before `respond` runs, so the responder may
          // call `requests()`.
          std::lock_guard lk(mu);
          seen.push_back(request);
        }
        Reply reply = respond(request);
        // A held connection skips the close below and stays open without an answer until the
        // fixture is destroyed.
        if (reply.hold) {
          std::lock_guard lk(mu);
          held.push_back(c);
          continue;
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
};

HttpFixture::HttpFixture(Responder respond) : HttpFixture(std::move(respond), false) {}

// The null responder is never called, because `serve` sets each connection aside before it would
// reach it.
std::unique_ptr<HttpFixture> HttpFixture::silent() {
  return std::unique_ptr<HttpFixture>(new HttpFixture(nullptr, true));
}

HttpFixture::HttpFixture(Responder respond, bool silent) : impl_(std::make_unique<Impl>()) {
  impl_->respond = std::move(respond);
  impl_->silent = silent;
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl_->fd, 64) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

HttpFixture::~HttpFixture() {
  impl_->stop = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
  ::close(impl_->fd);
  impl_->thread.join();
  // No lock is needed here: the thread that fills `held` has been joined.
  for (int c : impl_->held) ::close(c);
}

std::string HttpFixture::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, so the caller can go through it while the server records
// more.
std::vector<HttpFixture::Seen> HttpFixture::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace harness
