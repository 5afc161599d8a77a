/*
 * Turns the argument list into either a filled Cli or a ParseExit holding the text and status to
 * end with. Constant tables describe the options, subcommands and wallet actions, and both the
 * parser and the help texts read them, so the two agree on what exists. parse_cli walks the words
 * once from left to right, checks each option against its table row and stores its value, while
 * tracking which subcommand it is in. Usage errors and the version flag end the walk at once; help
 * is answered after the last word.
 */
#include "src/main/cli.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string_view>

#include "libs/base/utf8.h"

namespace tallowmar::main {
namespace {

// Decides how parse_cli treats an option. Flag refuses a value, the others require one; Repeated
// may occur more than once; Port and Block are converted to numbers, while Value and Repeated are
// stored as text by assign.
enum class Kind { Flag, Value, Repeated, Port, Block };

struct OptionSpec {
  std::string_view long_name;  // without "--"
  char short_name;             // 0: none
  std::string_view value_name;
  Kind kind;
  std::string_view help;
  // Display only. The defaults that take effect are the member initialisers of Cli, so a change to
  // one needs the same change in the other.
  std::string_view default_text;  // shown in help
};

// The array size is written out and must grow with the table. A new Value row also needs a branch
// in assign and a new Flag row needs handling in parse_cli, since both store by name.
constexpr std::array<OptionSpec, 18> kOptions{{
    {"port", 'p', "PORT", Kind::Port, "P2P listen port", "9000"},
    {"api-port", 'a', "API_PORT", Kind::Port, "REST API port (legacy TCP, use --socket for secure IPC)", "8080"},
    {"socket", 0, "SOCKET", Kind::Value, "Unix domain socket path for secure local IPC (preferred over --api-port)", ""},
    {"bootstrap", 'b', "BOOTSTRAP", Kind::Repeated, "Bootstrap peers (multiaddr format)", ""},
    {"network", 'n', "NETWORK", Kind::Value, "Network (mainnet/testnet)", "mainnet"},
    {"log-level", 'l', "LOG_LEVEL", Kind::Value, "Log level", "info"},
    {"data-dir", 'd', "DATA_DIR", Kind::Value, "Data directory for persistent key storage", "~/.tallowmar/data"},
    {"rpc-url", 0, "RPC_URL", Kind::Value, "RPC URL for on-chain registry discovery (overrides network profile)", ""},
    {"registry", 0, "REGISTRY", Kind::Value, "AgentRegistry contract address (overrides network profile)", ""},
    {"no-registry", 0, "", Kind::Flag, "Disable on-chain registry discovery", ""},
    {"external-ip", 0, "EXTERNAL_IP", Kind::Value, "External IP for on-chain registration (auto-detected if not set)", ""},
    {"wallet-factory", 0, "WALLET_FACTORY", Kind::Value, "WalletFactory contract address (overrides network profile)", ""},
    {"fee-collector", 0, "FEE_COLLECTOR", Kind::Value, "FeeCollector contract address (overrides network profile)", ""},
    {"program-registry", 0, "PROGRAM_REGISTRY", Kind::Value,
     "ProgramRegistry contract address for PELLUX WASM programmable signing policies", ""},
    {"program-registry-from-block", 0, "BLOCK", Kind::Block,
     "Block the ProgramRegistry was deployed in: policy sync reads no earlier block", "0"},
    {"delegation-registry", 0, "DELEGATION_REGISTRY", Kind::Value,
     "DelegationRegistry contract address for TEVRA delegation grants", ""},
    {"daemon", 0, "", Kind::Flag, "Run as headless daemon (no interactive TUI)", ""},
    {"config", 0, "CONFIG", Kind::Value, "Path to config file (default: ~/.tallowmar/config.toml)", ""},
}};

struct CommandSpec {
  std::string_view name;
  std::string_view help;
  // Lets the parser find "help" by the same lookup as the real subcommands and then switch to
  // collecting words instead of setting a command.
  std::optional<Command> command;  // none: the help subcommand
};
constexpr std::array<CommandSpec, 9> kCommands{{
    {"version", "Show version info and check for updates", Command::Version},
    {"wallet", "Show wallet address and balance (quick, no TUI)", Command::Wallet},
    {"status", "Quick status check (is agent running? what port?)", Command::Status},
    {"stop", "Stop a running agent", Command::Stop},
    {"logs", "View recent activity logs from a running agent", Command::Logs},
    {"update", "Check for and install the latest version", Command::Update},
    {"uninstall", "Uninstall the agent and optionally clean up data", Command::Uninstall},
    {"init", "Generate a default config file at ~/.tallowmar/config.toml", Command::Init},
    {"help", "Print this message or the help of the given subcommand(s)", std::nullopt},
}};

// The same shape as CommandSpec, for the words accepted after "wallet"; an empty action again
// marks help.
struct ActionSpec {
  std::string_view name;
  std::string_view help;
  std::optional<WalletCommand> action;
};
constexpr std::array<ActionSpec, 5> kActions{{
    {"export", "Export private key (with confirmation prompt)", WalletCommand::Export},
    {"import", "Import an existing private key", WalletCommand::Import},
    {"new", "Generate a new wallet (replaces existing)", WalletCommand::New},
    {"reset", "Delete current wallet and start fresh on next run", WalletCommand::Reset},
    {"help", "Print this message or the help of the given subcommand(s)", std::nullopt},
}};

constexpr std::string_view kAbout = "A decentralized signing agent for Tallowmar Network";

// Gives "--port <PORT>" for an option with a value and "--daemon" for a flag. Help rows and error
// messages share it, so an error names the option as help shows it.
std::string option_usage(const OptionSpec& o) {
  std::string s = "--" + std::string{o.long_name};
  if (o.kind != Kind::Flag) s += " <" + std::string{o.value_name} + ">";
  return s;
}

// Text already as wide as the column is returned unchanged; the comparison also keeps the unsigned
// subtraction from wrapping around.
std::string pad(std::string s, std::size_t w) {
  if (s.size() < w) s.append(w - s.size(), ' ');
  return s;
}

// Works in two passes, because the second column can be placed only when the widest left part is
// known. That is currently "    --delegation-registry <DELEGATION_REGISTRY>" with 47 characters.
std::string options_help() {
  std::string out = "Options:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : kOptions) {
    // Four blanks take the place of "-p, ", so the long names line up whether or not there is a
    // short letter.
    std::string left = o.short_name ? std::string{"-"} + o.short_name + ", " : "    ";
    left += option_usage(o);
    std::string right{o.help};
    if (!o.default_text.empty()) right += " [default: " + std::string{o.default_text} + "]";
    rows.emplace_back(std::move(left), std::move(right));
  }
  // Help has no row in kOptions because the parser handles it before the table lookup. It is added
  // before the width is measured so that it is aligned with the rest.
  rows.emplace_back("-h, --help", "Print help");
  std::size_t w = 0;
  for (auto& r : rows) w = std::max(w, r.first.size());
  for (auto& r : rows) out += "  " + pad(r.first, w) + "  " + r.second + "\n";
  return out;
}

std::string top_help() {
  std::string out{kAbout};
  out += "\n\nUsage: tallowmar-agent [OPTIONS] [COMMAND]\n\nCommands:\n";
  // 9 is the length of "uninstall", the longest subcommand name; a longer one would push its help
  // text out of line.
  for (const auto& c : kCommands) out += "  " + pad(std::string{c.name}, 9) + "  " + std::string{c.help} + "\n";
  out += "\n" + options_help();
  // Added here and not in options_help, because the version flag is accepted only before a
  // subcommand and must not appear in the help of one.
  out += "  -V, --version  Print version\n";
  return out;
}

// Wallet gets its own layout because it alone has a second level of words. A name missing from the
// table falls back to the top-level help.
std::string command_help(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    std::string out{c.help};
    if (name == "wallet") {
      out += "\n\nUsage: tallowmar-agent wallet [OPTIONS] [COMMAND]\n\nCommands:\n";
      for (const auto& a : kActions) out += "  " + pad(std::string{a.name}, 6) + "  " + std::string{a.help} + "\n";
    } else {
      out += "\n\nUsage: tallowmar-agent " + std::string{name} + " [OPTIONS]\n";
    }
    return out + "\n" + options_help();
  }
  return top_help();
}

std::string action_help(std::string_view name) {
  for (const auto& a : kActions)
    if (a.name == name)
      return std::string{a.help} + "\n\nUsage: tallowmar-agent wallet " + std::string{name} + " [OPTIONS]\n\n" +
             options_help();
  return command_help("wallet");
}

// Fills err and leaves out empty, with status 2. The usage line is passed in because it depends on
// how far the parser has got.
ParseExit usage_error(const std::string& message, std::string_view usage) {
  return {2, "", "error: " + message + "\n\nUsage: " + std::string{usage} + "\n\nFor more information, try '--help'.\n"};
}

// Testing for digits first refuses signs, blanks and prefixes such as "0x10". from_chars then
// reports overflow: 18446744073709551615 is accepted, one more is not.
std::optional<std::uint64_t> parse_block(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Wider than the result on purpose: 70000 fits here and is caught by the comparison with 65535.
  // Numbers too large even for this type are caught through ec.
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Takes the text options only; flags, ports and the block number are stored by parse_cli itself. A
// name without a branch has no effect, so each new text option needs one here.
void assign(Cli& cli, const OptionSpec& o, std::string value) {
  auto n = o.long_name;
  if (n == "socket") cli.socket = std::move(value);
  else if (n == "bootstrap") cli.bootstrap.push_back(std::move(value));
  else if (n == "network") cli.network = std::move(value);
  else if (n == "log-level") cli.log_level = std::move(value);
  else if (n == "data-dir") cli.data_dir = std::move(value);
  else if (n == "rpc-url") cli.rpc_url = std::move(value);
  else if (n == "registry") cli.registry = std::move(value);
  else if (n == "external-ip") cli.external_ip = std::move(value);
  else if (n == "wallet-factory") cli.wallet_factory = std::move(value);
  else if (n == "fee-collector") cli.fee_collector = std::move(value);
  else if (n == "program-registry") cli.program_registry = std::move(value);
  else if (n == "delegation-registry") cli.delegation_registry = std::move(value);
  else if (n == "config") cli.config = std::move(value);
}

}  // namespace

// Folds ASCII letters by hand, so the locale plays no part. Whole words are compared: "DEBUG"
// matches, while "warning" and an empty text do not.
bool is_log_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view level : {"trace", "debug", "info", "warn", "error"})
    if (lower == level) return true;
  return false;
}

// The first error in reading order wins. Since a help request is only noted during the walk,
// "--help --bogus" is still a usage error, while "-V --bogus" prints the version because that flag
// returns at once.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  Cli cli;
  // Holds long names, so "-p 1 --port 2" counts as the same option twice. The views point into
  // kOptions, which outlives the set.
  std::set<std::string_view> seen;
  // Replaced when a subcommand or wallet action is recognised, so a later error shows the usage
  // line of the place it happened in.
  std::string usage = "tallowmar-agent [OPTIONS] [COMMAND]";
  // Where a help request applies: "" top level, "wallet", or "wallet <action>".
  std::string scope;
  bool wants_help = false;
  bool help_command = false;  // `help` subcommand: the following words name what to explain
  std::vector<std::string> help_words;
  bool only_positionals = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Comes first because the messages below quote the argument. A value in a separate word is
    // skipped by this loop and gets its own check where it is read.
    if (!base::valid_utf8(arg)) return usage_error("invalid UTF-8 was detected in one or more arguments", usage);

    // A lone "-" is too short to be an option and is handled as a positional word.
    bool is_option = !only_positionals && arg.size() >= 2 && arg[0] == '-';
    if (is_option && arg == "--") {
      // After the first "--" nothing counts as an option any more, so a second "--" is a
      // positional word like any other.
      only_positionals = true;
      continue;
    }
    if (is_option) {
      const OptionSpec* spec = nullptr;
      std::optional<std::string> inline_value;
      std::string shown;
      if (arg[1] == '-') {
        std::string_view body = std::string_view{arg}.substr(2);
        std::string_view name = body.substr(0, body.find('='));
        if (body.find('=') != std::string_view::npos) inline_value = std::string{body.substr(body.find('=') + 1)};
        if (name == "help") {
          if (inline_value) return usage_error("unexpected value '" + *inline_value + "' for '--help' found; no more were expected", usage);
          // Keeps reading instead of returning, so "--help status" still reaches the subcommand
          // and explains that one.
          wants_help = true;
          continue;
        }
        // After a subcommand this is skipped, the name is not found in kOptions, and "--version"
        // is reported as an unexpected argument.
        if (name == "version" && !cli.command) {
          if (inline_value) return usage_error("unexpected value '" + *inline_value + "' for '--version' found; no more were expected", usage);
          return ParseExit{0, std::string{kProgram} + " " + kVersion + "\n", ""};
        }
        for (const auto& o : kOptions)
          if (o.long_name == name) spec = &o;
        if (!spec) return usage_error("unexpected argument '" + arg + "' found", usage);
      } else {
        char letter = arg[1];
        if (letter == 'h' && arg.size() == 2) {
          wants_help = true;
          continue;
        }
        if (letter == 'V' && arg.size() == 2 && !cli.command)
          return ParseExit{0, std::string{kProgram} + " " + kVersion + "\n", ""};
        for (const auto& o : kOptions)
          if (o.short_name == letter) spec = &o;
        if (!spec || spec->kind == Kind::Flag) return usage_error("unexpected argument '" + arg + "' found", usage);
        // Both "-p9001" and "-p=9001" yield "9001": one "=" directly after the letter is dropped.
        if (arg.size() > 2) inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
      }
      shown = option_usage(*spec);
      if (spec->kind == Kind::Flag) {
        if (inline_value)
          return usage_error("unexpected value '" + *inline_value + "' for '--" + std::string{spec->long_name} +
                                 "' found; no more were expected", usage);
        if (!seen.insert(spec->long_name).second)
          return usage_error("the argument '" + shown + "' cannot be used multiple times", usage);
        // The else branch stands for "no-registry", the one other flag in the table. A third flag
        // would need its own test here.
        if (spec->long_name == "daemon") cli.daemon = true;
        else cli.no_registry = true;
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else {
        if (i + 1 >= args.size())
          return usage_error("a value is required for '" + shown + "' but none was supplied", usage);
        // The next word is taken whatever it looks like, so "--port -1" fails as a bad port number
        // and "--network --daemon" sets the network to "--daemon". Advancing i keeps the loop from
        // reading the word again.
        value = args[++i];
        if (!base::valid_utf8(value)) return usage_error("invalid UTF-8 was detected in one or more arguments", usage);
      }
      // Runs after the value is read and before it is converted: "--port 1 --port" complains about
      // the missing value, "--port 1 --port x" about the repetition.
      if (spec->kind != Kind::Repeated && !seen.insert(spec->long_name).second)
        return usage_error("the argument '" + shown + "' cannot be used multiple times", usage);
      if (spec->kind == Kind::Port) {
        auto port = parse_port(value);
        if (!port)
          return usage_error("invalid value '" + value + "' for '" + shown + "': not a port number (0-65535)", usage);
        (spec->long_name == "port" ? cli.port : cli.api_port) = *port;
        continue;
      }
      if (spec->kind == Kind::Block) {
        auto block = parse_block(value);
        if (!block)
          return usage_error("invalid value '" + value + "' for '" + shown + "': not a block number", usage);
        cli.program_registry_from_block = *block;
        continue;
      }
      // Only checks; the level is stored with the letter case the user typed, so readers of
      // log_level must not expect lower case.
      if (spec->long_name == "log-level" && !is_log_level(value))
        return usage_error("invalid value '" + value + "' for '" + shown + "': one of " +
                               std::string{kLogLevelChoices} + " (in any letter case)", usage);
      assign(cli, *spec, std::move(value));
      continue;
    }

    // A positional word: a subcommand, a wallet action, or what `help` should explain.
    if (help_command) {
      // Words are only collected here and are checked after the loop. Options between them still
      // go through the normal checks above.
      help_words.push_back(arg);
      continue;
    }
    if (!cli.command) {
      const CommandSpec* c = nullptr;
      for (const auto& spec : kCommands)
        if (spec.name == arg) c = &spec;
      if (!c) return usage_error("unrecognized subcommand '" + arg + "'", usage);
      if (!c->command) {
        help_command = true;
        continue;
      }
      cli.command = c->command;
      scope = arg;
      usage = "tallowmar-agent " + arg + " [OPTIONS]";
      if (arg == "wallet") usage = "tallowmar-agent wallet [OPTIONS] [COMMAND]";
      continue;
    }
    // Holds for the first word after "wallet" only: choosing an action sets wallet_action and
    // changes scope, so another word ends in the error below, as does an extra word after the
    // other subcommands.
    if (cli.command == Command::Wallet && !cli.wallet_action && scope == "wallet") {
      const ActionSpec* a = nullptr;
      for (const auto& spec : kActions)
        if (spec.name == arg) a = &spec;
      if (!a) return usage_error("unrecognized subcommand '" + arg + "'", usage);
      if (!a->action) {
        help_command = true;
        continue;
      }
      cli.wallet_action = a->action;
      scope = "wallet " + arg;
      usage = "tallowmar-agent wallet " + arg + " [OPTIONS]";
      continue;
    }
    return usage_error("unexpected argument '" + arg + "' found", usage);
  }

  if (help_command) {
    // `help`, `help wallet`, `wallet help export`, `help wallet export`.
    std::vector<std::string> path;
    // A non-empty scope can only be "wallet" here, since no other subcommand accepts a help word.
    // Putting it in front makes "wallet help export" and "help wallet export" the same path.
    if (!scope.empty()) path.push_back("wallet");
    for (auto& w : help_words) path.push_back(w);
    if (path.empty()) return ParseExit{0, top_help(), ""};
    bool known = false;
    // Requiring a command leaves out the help row itself, so "help help" is a usage error.
    for (const auto& c : kCommands) known |= c.name == path[0] && c.command.has_value();
    if (!known) return usage_error("unrecognized subcommand '" + path[0] + "'", "tallowmar-agent help [COMMAND]...");
    if (path.size() == 1) return ParseExit{0, command_help(path[0]), ""};
    if (path[0] != "wallet" || path.size() > 2)
      return usage_error("unrecognized subcommand '" + path[1] + "'", "tallowmar-agent help [COMMAND]...");
    bool action_known = false;
    for (const auto& a : kActions) action_known |= a.name == path[1] && a.action.has_value();
    if (!action_known) return usage_error("unrecognized subcommand '" + path[1] + "'", "tallowmar-agent help [COMMAND]...");
    return ParseExit{0, action_help(path[1]), ""};
  }
  if (wants_help) {
    if (scope.empty()) return ParseExit{0, top_help(), ""};
    if (scope == "wallet") return ParseExit{0, command_help("wallet"), ""};
    // 7 is the length of "wallet " with its blank, so "wallet export" leaves "export".
    if (scope.rfind("wallet ", 0) == 0) return ParseExit{0, action_help(scope.substr(7)), ""};
    return ParseExit{0, command_help(scope), ""};
  }
  return cli;
}

}  // namespace tallowmar::main
