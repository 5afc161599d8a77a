// Subcommands that talk to a running agent on this machine: status, stop, logs; and the files by
// which they find it.
//
// Each makes plain HTTP requests to localhost (3 s each, one try) and reports what it found. The
// API port is the one the agent run would take: --api-port, else the configuration file's
// api_port, else the port of the agent named in the PID file. An agent that does not answer is a
// finding, not an error; `status` and `logs` exit with 1 for it, so a script can test it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "libs/base/result.h"
#include "src/main/cli.h"

namespace tallowmar::main {

// In the data directory while the agent serves: agent.pid holds its process id alone (decimal, as
// service managers and scripts read it), api.port its API port.
inline constexpr std::string_view kPidFile = "agent.pid";
inline constexpr std::string_view kApiPortFile = "api.port";
// Held from the start of start-up: see DataDirClaim.
inline constexpr std::string_view kLockFile = "agent.lock";

// Neither write stops the agent when it fails: a missing file only weakens the subcommands.
void write_run_files(const std::filesystem::path& data_dir, std::uint16_t api_port);
void remove_run_files(const std::filesystem::path& data_dir);

// One agent's claim on a data directory: agent.lock, locked (flock) for as long as the process
// lives and holding its id. The kernel drops the lock when the process ends, however it ends, so
// the file a killed agent left behind never keeps the next one out, and a process that happens to
// get its number later is never taken for it. The file itself stays: removing a lock file lets two
// processes lock two different files.
class DataDirClaim {
 public:
  DataDirClaim(DataDirClaim&& o) noexcept;
  DataDirClaim(const DataDirClaim&) = delete;
  DataDirClaim& operator=(const DataDirClaim&) = delete;
  ~DataDirClaim();  // empties the file, then lets the lock go

 private:
  friend base::Result<DataDirClaim> claim_data_dir(const std::filesystem::path& data_dir);
  explicit DataDirClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Taken before anything in the directory is opened (the log, the wallet, the key store). Refused
// with "another agent is running on this data directory (pid N)" while another process holds it.
base::Result<DataDirClaim> claim_data_dir(const std::filesystem::path& data_dir);

int cmd_status(const Cli& cli);
base::Result<int> cmd_stop(const Cli& cli);
int cmd_logs(const Cli& cli);

// `cli` merged with the configuration file as an agent run merges them and, when neither names an
// API port, given the port the agent in the PID file wrote (a live agent of this program only).
Cli locate_agent(Cli cli);

// The process id in a PID file: optional "+", decimal digits, 1..2^31-1, surrounding white space
// ignored.
std::optional<int> parse_pid_file(std::string_view text);

}  // namespace tallowmar::main
