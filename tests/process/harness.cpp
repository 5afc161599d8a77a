#include "tests/process/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {
namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "tallowmar-home-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Agent::Agent(const TempHome& home, std::vector<std::string> args, std::map<std::string, std::string> env)
    : Agent(home, TALLOWMAR_AGENT_BIN, std::move(args), std::move(env)) {}

std::unique_ptr<Agent> Agent::under_terminal(const TempHome& home, const std::vector<std::string>& args) {
  std::string command = TALLOWMAR_AGENT_BIN;
  for (const auto& a : args) command += " '" + a + "'";
  return std::unique_ptr<Agent>(new Agent(home, "/usr/bin/script", {"-qfec", command, "/dev/null"}, {}));
}

Agent::Agent(const TempHome& home, std::string program, std::vector<std::string> args,
             std::map<std::string, std::string> env)
    : out_(home.path() / "agent-output.txt") {
  env["HOME"] = home.path().string();
  env.emplace("NO_COLOR", "1");
  // No test reaches outside the machine: the update check goes to a closed loopback port.
  env.emplace("TALLOWMAR_UPDATE_URL", "http://127.0.0.1:1/latest");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // A test runner may have blocked or ignored SIGINT; the agent must see it as the operator would.
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    std::string bin = program;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
}

Agent::~Agent() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Agent::output() const {
  std::ifstream in(out_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Agent::signal(int sig) const { ::kill(pid_, sig); }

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
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct FixtureServer::Impl {
  std::atomic<bool> stop{false};
  std::thread thread;
};

FixtureServer::FixtureServer(int status, std::string body) : impl_(new Impl) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  impl_->thread = std::thread([this, response] {
    while (!impl_->stop) {
      int c = ::accept(fd_, nullptr, nullptr);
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
  impl_->thread.join();
  delete impl_;
}

std::string FixtureServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest"; }

}  // namespace harness
