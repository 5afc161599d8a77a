#include "src/main/running.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/files.h"
#include "libs/base/paths.h"
#include "libs/term/output.h"
#include "src/main/config.h"
#include "src/network/lookups/http.h"

namespace tallowmar::main {
namespace fs = std::filesystem;
using network::lookups::http_request;
using network::lookups::HttpResponse;
using term::Style;

namespace {

constexpr auto kTimeout = std::chrono::seconds(3);

std::string base_url(const Cli& cli) { return "http://localhost:" + std::to_string(cli.api_port); }

bool success(const base::Result<HttpResponse>& r) { return r && r->status >= 200 && r->status <= 299; }

void hint() { term::info("Start with: " + Style::cyan(kProgram)); }

// The program a process runs. A binary replaced on disk since the process started (an upgrade
// while the agent runs) reads as "<path> (deleted)": it is still the program at that path.
std::string exe_of(const std::string& proc) {
  std::error_code ec;
  auto p = fs::read_symlink(proc + "/exe", ec);
  if (ec) return {};
  std::string path = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Only an agent of ours gets the signal: after a crash or reboot the PID in a stale file may
// belong to any process, and `stop` must never end one that is not this program.
bool is_our_agent(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::string theirs = exe_of(proc);
  return !theirs.empty() && theirs == exe_of("/proc/self");
}

// A process that still runs: it exists and has not exited (a zombie waiting for its parent has).
bool is_alive(int pid) {
  auto stat = base::read_text_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  auto close = stat->rfind(')');  // the command name may hold spaces and parentheses
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Waits up to `limit` for `pid` to exit; true once it has.
bool wait_for_exit(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (is_alive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the PID file names a live agent of this program.
bool pid_file_names_live_agent(const fs::path& data_dir) {
  auto text = base::read_text_file(data_dir / kPidFile, 64);
  std::optional<int> pid = text ? parse_pid_file(*text) : std::nullopt;
  return pid && is_alive(*pid) && is_our_agent(*pid);
}

// The API port of the agent in the PID file. The port file is written before the PID file, so a
// live agent's PID file never sits beside an earlier run's port.
std::optional<std::uint16_t> live_agent_api_port(const fs::path& data_dir) {
  if (!pid_file_names_live_agent(data_dir)) return std::nullopt;
  auto text = base::read_text_file(data_dir / kApiPortFile, 64);
  std::optional<int> port = text ? parse_pid_file(*text) : std::nullopt;  // the same decimal form
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

void write_text(const fs::path& path, const std::string& text) {
  (void)base::write_file_atomic(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0644);
}

}  // namespace

DataDirClaim::DataDirClaim(DataDirClaim&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DataDirClaim::~DataDirClaim() {
  if (fd_ < 0) return;
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

base::Result<DataDirClaim> claim_data_dir(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockFile;
  auto failed = [&](const char* what, int err) {
    return base::Error{std::string{what} + " " + path.string() + ": " + std::strerror(err)};
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("failed to open", errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) return failed("failed to lock", err);
    // The holder writes its id right after it locks; an empty file is one caught in between.
    std::optional<int> pid = n > 0 ? parse_pid_file(std::string_view{buf, static_cast<std::size_t>(n)}) : std::nullopt;
    return base::Error{"another agent is running on this data directory" +
                       (pid ? " (pid " + std::to_string(*pid) + ")" : std::string{})};
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return failed("failed to write", err);
  }
  return DataDirClaim{fd};
}

void write_run_files(const fs::path& data_dir, std::uint16_t api_port) {
  write_text(data_dir / kApiPortFile, std::to_string(api_port));
  write_text(data_dir / kPidFile, std::to_string(::getpid()));
}

void remove_run_files(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(data_dir / kPidFile, ignored);
  fs::remove(data_dir / kApiPortFile, ignored);
}

Cli locate_agent(Cli cli) {
  auto file = load_config_file(cli.config, std::cerr);
  if (file) merge_file_config(cli, *file);
  if (cli.api_port != kDefaultApiPort || (file && file->api_port)) return cli;
  if (auto data_dir = base::expand_home(cli.data_dir))
    if (auto port = live_agent_api_port(*data_dir)) cli.api_port = *port;
  return cli;
}

std::optional<int> parse_pid_file(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || p != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

int cmd_status(const Cli& given) {
  const Cli cli = locate_agent(given);
  term::intro(" tallowmar-agent status ");
  term::Spinner spinner("Checking agent...");
  auto health = http_request("GET", base_url(cli) + "/health", kTimeout);
  if (!success(health)) {
    spinner.stop(Style::red("○") + " Agent is " + Style::bold(Style::red("not running")) + " on port " +
                 std::to_string(cli.api_port));
    hint();
    term::outro("");
    return 1;
  }
  spinner.stop(Style::green("●") + " Agent is " + Style::bold(Style::green("running")) + " on port " +
               std::to_string(cli.api_port));
  auto status = http_request("GET", base_url(cli) + "/status", kTimeout);
  if (status) {
    auto doc = nlohmann::json::parse(status->body, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
      std::string lines;
      auto add = [&](const std::string& l) { lines += (lines.empty() ? "" : "\n") + l; };
      if (auto it = doc.find("connected_peers"); it != doc.end() && it->is_number_unsigned())
        add("Peers:    " + std::to_string(it->get<std::uint64_t>()));
      if (auto it = doc.find("wallets"); it != doc.end() && it->is_array())
        add("Wallets:  " + std::to_string(it->size()));
      if (auto it = doc.find("peer_id"); it != doc.end() && it->is_string()) add("Peer ID:  " + it->get<std::string>());
      if (!lines.empty()) term::note(lines, "Details");
    }
  }
  term::outro("");
  return 0;
}

base::Result<int> cmd_stop(const Cli& given) {
  const Cli cli = locate_agent(given);
  term::intro(" tallowmar-agent stop ");
  term::Spinner spinner("Stopping agent...");
  std::string port = std::to_string(cli.api_port);
  if (success(http_request("POST", base_url(cli) + "/shutdown", kTimeout))) {
    spinner.stop(Style::green("✓") + " Agent on port " + port + " is shutting down.");
    term::outro("Goodbye!");
    return 0;
  }
  auto not_found = [&] {
    spinner.stop(Style::red("○") + " No running agent found on port " + port + ".");
    hint();
    term::outro("");
    return 0;
  };
  auto data_dir = base::expand_home(cli.data_dir);
  if (!data_dir) return not_found();
  fs::path pid_path = *data_dir / kPidFile;
  std::error_code ec;
  if (fs::symlink_status(pid_path, ec).type() == fs::file_type::not_found) return not_found();
  // The files go only once nothing runs under the PID: a live process keeps them, whether it is
  // the agent still shutting down (it removes them itself) or one this command does not recognise.
  auto remove_unless_alive = [&](std::optional<int> pid) {
    if (!pid || !is_alive(*pid)) remove_run_files(*data_dir);
  };
  auto text = base::read_text_file(pid_path, 64);
  std::optional<int> pid = text ? parse_pid_file(*text) : std::nullopt;
  if (!pid || !is_our_agent(*pid) || ::kill(*pid, SIGTERM) != 0) {
    remove_unless_alive(pid);
    return not_found();
  }
  spinner.stop(Style::green("✓") + " Sent stop signal to agent (PID " + std::to_string(*pid) + ").");
  wait_for_exit(*pid, kTimeout);
  remove_unless_alive(pid);
  term::outro("Goodbye!");
  return 0;
}

int cmd_logs(const Cli& given) {
  const Cli cli = locate_agent(given);
  term::intro(" tallowmar-agent logs ");
  auto r = http_request("GET", base_url(cli) + "/logs", kTimeout);
  if (!success(r)) {
    term::error("Agent is not running on port " + std::to_string(cli.api_port) + ".");
    hint();
    term::outro("");
    return 1;
  }
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (doc.is_discarded()) return 0;
  std::uint64_t count = 0;
  if (doc.is_object()) {
    if (auto it = doc.find("count"); it != doc.end() && it->is_number_unsigned()) count = it->get<std::uint64_t>();
    auto note = doc.find("note");
    const bool headless = note != doc.end() && note->is_string();
    if (headless) term::info(note->get<std::string>());
    if (auto it = doc.find("logs"); it != doc.end() && it->is_array()) {
      if (it->empty() && !headless) term::info("No activity yet.");
      for (const auto& e : *it) {
        auto text = [&](const char* key) {
          if (!e.is_object()) return std::string{};
          auto f = e.find(key);
          return f != e.end() && f->is_string() ? f->get<std::string>() : std::string{};
        };
        std::string kind = text("kind");
        std::string line = Style::dim(text("timestamp")) + " " + text("message");
        if (kind == "error") term::error(line);
        else if (kind == "fee") term::warning(line);
        else if (kind == "sign" || kind == "wallet" || kind == "withdraw") term::success(line);
        else term::info(line);
      }
    }
  }
  term::outro(std::to_string(count) + " entries");
  return 0;
}

}  // namespace tallowmar::main
