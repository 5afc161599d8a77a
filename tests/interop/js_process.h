// A js-libp2p peer in a child process, spoken to in JSON lines over its stdin and stdout.
// The child dies with the test (PR_SET_PDEATHSIG) and is killed by pid when this object goes.
// `launcher` goes before "node" on the command line, e.g. {"ip", "netns", "exec", "<ns>"} to run the
// peer in a network namespace.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace interop {

class JsPeer {
 public:
  explicit JsPeer(const std::string& script, std::vector<std::string> launcher = {}) {
    launcher.push_back("node");
    launcher.push_back(script);
    std::vector<char*> argv;
    for (auto& a : launcher) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~JsPeer() {
    send({{"cmd", "stop"}});
    close(to_);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        close(from_);
        return;
      }
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  void send(const nlohmann::json& j) {
    auto s = j.dump() + "\n";
    if (write(to_, s.data(), s.size()) < 0) return;
  }
  // The next event whose "event" field is `name`; events of other names are kept in `seen`.
  std::optional<nlohmann::json> wait_for(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto it = seen.begin(); it != seen.end(); ++it)
      if ((*it)["event"] == name) {
        auto j = *it;
        seen.erase(it);
        return j;
      }
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = read_line(end);
      if (!line) break;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      if (j["event"] == name) return j;
      seen.push_back(j);
    }
    return std::nullopt;
  }
  std::vector<nlohmann::json> seen;

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point end) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char tmp[4096];
      auto n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace interop
