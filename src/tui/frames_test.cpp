// Whole dashboard frames, text and colours cell by cell, compared with the checked-in frames in
// tests/tui/golden. The state is fixed (clock, figures, activity), so a frame changes only when the
// layout does. After a deliberate layout change, rewrite them with
//   TALLOWMAR_UPDATE_GOLDEN=1 build-test/src/tui/tl_tui_test --gtest_filter='GoldenFrames.*'
// and review the diff of tests/tui/golden before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/tui/app.h"
#include "src/tui/commands.h"
#include "src/tui/ui.h"

namespace tallowmar::tui::app {
namespace {
namespace fs = std::filesystem;

// anvil's first account: a fixed, public test key.
constexpr const char* kGoldenKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

TuiApp golden_fresh_app() {
  auto w = crypto::NodeWallet::from_private_key(kGoldenKey);
  EXPECT_TRUE(w) << w.error();
  TuiApp app(api::rest::make_shared_state(), std::move(w).value(), "testnet", 800800, 18080, "http://127.0.0.1:8545", "");
  app.now_secs = [] { return std::int64_t{1700000000 + 13 * 60}; };  // 22:26 UTC
  return app;
}

// A busy node: online, every header marker, both figure columns filled, one activity line of each
// kind (and one of an unknown kind), outside text with control bytes, a wide-character line, a line
// wider than any terminal, and a half-typed command with the cursor inside it.
TuiApp golden_busy_app() {
  TuiApp app = golden_fresh_app();
  app.peer_id = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";
  app.connected_peer_ids = {"12D3KooWPeerOne00000000000000000000000000000000000000", "12D3KooWPeerTwo0000000000000000000000000000000000000"};
  app.connected_peers = 2;
  app.wallets_serving = 3;
  app.active_dkg_sessions = 1;
  app.active_signing_sessions = 2;
  app.balance_text = "10000.0000 ETH";
  app.earned_text = "0.00006000 ETH";
  app.uptime_text = "1h 2m";
  app.pulse = 5;  // "◉"
  app.upgrade_alerts.resize(2);
  app.paused_contracts = {"Registry"};
  app.update_notice = "Update available: 2.4.4 -> 2.5.0  Run: fernquill update";
  const std::pair<const char*, const char*> lines[] = {
      {"info", "Tallowmar Agent started"},
      {"peer", "Peer connected: 12D3KooWPeerOne"},
      {"dkg", "DKG started: wallet-7 (2/3)"},
      {"wallet", "Wallet created: wallet-7 (secp256k1)"},
      {"sign", "Signed tx for wallet wallet-7"},
      {"fee", "Fee collected: 0.00003000 ETH (wallet-7)"},
      {"withdraw", "Withdrawal request queued (next cycle)"},
      {"heartbeat", "Heartbeat — 2 peers, 3 wallets"},
      {"error", "Signing failed: \x1b]0;pwned\x07 timeout \x1b[2J"},
      {"ALERT", "UPGRADE PROPOSED: upgrade on Registry — v2"},
      {"info", "Wide: 签名完成 ✓ done"},
  };
  for (auto [kind, message] : lines) app.push_activity(kind, message);
  app.push_activity("info", "A very long line " + std::string(200, '=') + " end");
  app.input = to_u32("/stat");
  app.cursor = 3;
  return app;
}

CommandResult golden_health_result() {
  TuiApp app = golden_fresh_app();
  api::rest::CommitteeHealth ok, risk;
  ok.wallet_id = "wallet-healthy-000000000001", ok.status = "healthy";
  ok.total_members = 3, ok.threshold = 2, ok.alive_count = 3;
  risk.wallet_id = "wallet-at-risk-000000000002", risk.status = "at_risk";
  risk.total_members = 3, risk.threshold = 2, risk.alive_count = 2, risk.dead_count = 1;
  app.committee_health = {ok, risk};
  return std::get<action::ShowResult>(execute_command(app, cmd::Health{})).result;
}

// One letter per cell: '.' default, r g y c red green yellow cyan, a gray, d dark gray, w white;
// upper case when bold.
char style_letter(const term::CellStyle& s) {
  char c = '.';
  switch (s.fg) {
    case term::Color::Default: c = '.'; break;
    case term::Color::Red: c = 'r'; break;
    case term::Color::Green: c = 'g'; break;
    case term::Color::Yellow: c = 'y'; break;
    case term::Color::Cyan: c = 'c'; break;
    case term::Color::Gray: c = 'a'; break;
    case term::Color::DarkGray: c = 'd'; break;
    case term::Color::White: c = 'w'; break;
  }
  if (s.bold) c = c == '.' ? '*' : static_cast<char>(c - 'a' + 'A');
  return c;
}

std::string dump_frame(const term::Buffer& f, ui::CursorPos cursor) {
  const term::Rect a = f.area();
  std::string out = "size " + std::to_string(a.w) + "x" + std::to_string(a.h) + ", cursor at column " +
                    std::to_string(cursor.x) + " row " + std::to_string(cursor.y) + "\n-- text\n";
  for (std::uint16_t y = 0; y < a.h; ++y) out += f.row_text(y) + "\n";
  out += "-- colours ('.' default, r g y c a d w = red green yellow cyan gray dark-gray white, upper case bold)\n";
  for (std::uint16_t y = 0; y < a.h; ++y) {
    for (std::uint16_t x = 0; x < a.w; ++x) out += style_letter(f.at(x, y).style);
    out += "\n";
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines that differ, numbered, each as expected and as drawn.
std::string line_diff(const std::string& want, const std::string& got) {
  const auto w = split_lines(want), g = split_lines(got);
  std::string out;
  int shown = 0;
  for (std::size_t i = 0; i < std::max(w.size(), g.size()) && shown < 30; ++i) {
    const std::string* a = i < w.size() ? &w[i] : nullptr;
    const std::string* b = i < g.size() ? &g[i] : nullptr;
    if (a && b && *a == *b) continue;
    ++shown;
    out += "line " + std::to_string(i + 1) + ":\n  golden: " + (a ? "|" + *a + "|" : "(none)") +
           "\n  drawn:  " + (b ? "|" + *b + "|" : "(none)") + "\n";
  }
  return out;
}

void expect_golden(const std::string& name, const std::string& drawn) {
  const fs::path file = fs::path{TALLOWMAR_TUI_GOLDEN_DIR} / (name + ".txt");
  const char* update = std::getenv("TALLOWMAR_UPDATE_GOLDEN");
  if (update != nullptr && std::string{update} == "1") {
    std::ofstream(file, std::ios::binary) << drawn;
    std::printf("rewrote %s\n", file.c_str());
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no golden frame " << file << " (write it with TALLOWMAR_UPDATE_GOLDEN=1)";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string want = ss.str();
  EXPECT_TRUE(want == drawn) << "frame " << name << " differs from " << file << "\n"
                             << line_diff(want, drawn)
                             << "(if the change is meant, rewrite with TALLOWMAR_UPDATE_GOLDEN=1 and review the diff)";
}

std::string frame_of(const TuiApp& app, std::uint16_t w, std::uint16_t h) {
  term::Buffer f(w, h);
  const auto cursor = ui::render(f, app);
  return dump_frame(f, cursor);
}

struct GoldenSize {
  std::uint16_t w, h;
  std::string suffix() const { return "_" + std::to_string(w) + "x" + std::to_string(h); }
};
constexpr GoldenSize kGoldenSizes[] = {{80, 24}, {120, 50}};

TEST(GoldenFrames, DashboardFreshAndBusy) {
  for (const auto& s : kGoldenSizes) {
    expect_golden("dashboard_fresh" + s.suffix(), frame_of(golden_fresh_app(), s.w, s.h));
    expect_golden("dashboard_busy" + s.suffix(), frame_of(golden_busy_app(), s.w, s.h));
  }
  // Under 19 rows the bottom rows go first; the header stays.
  expect_golden("dashboard_busy_60x15", frame_of(golden_busy_app(), 60, 15));
}

TEST(GoldenFrames, Overlays) {
  for (const auto& s : kGoldenSizes) {
    TuiApp app = golden_busy_app();
    app.focus = focus::ConfirmQuit{};
    expect_golden("overlay_quit" + s.suffix(), frame_of(app, s.w, s.h));
    app.focus = focus::ConfirmReveal{};
    expect_golden("overlay_reveal" + s.suffix(), frame_of(app, s.w, s.h));
    app.focus = focus::ShowResult{help_result()};
    expect_golden("overlay_help" + s.suffix(), frame_of(app, s.w, s.h));
    app.focus = focus::ShowResult{golden_health_result()};
    expect_golden("overlay_health" + s.suffix(), frame_of(app, s.w, s.h));
    // The peers result lists both peer ids; the QR of /qr does not fit either size and says so.
    app.focus = focus::ShowResult{std::get<action::ShowResult>(execute_command(app, cmd::Peers{})).result};
    expect_golden("overlay_peers" + s.suffix(), frame_of(app, s.w, s.h));
    app.focus = focus::ShowResult{std::get<action::ShowResult>(execute_command(app, cmd::Qr{})).result};
    expect_golden("overlay_qr" + s.suffix(), frame_of(app, s.w, s.h));
  }
}

// The comparison itself: a changed cell, text or colour, is reported with its line.
TEST(GoldenFrames, DiffNamesTheChangedLine) {
  TuiApp app = golden_busy_app();
  term::Buffer f(80, 24);
  const auto cursor = ui::render(f, app);
  const std::string before = dump_frame(f, cursor);
  f.at(10, 5).style.bold = !f.at(10, 5).style.bold;
  const std::string after = dump_frame(f, cursor);
  ASSERT_NE(before, after);
  const std::string diff = line_diff(before, after);
  EXPECT_EQ(diff.rfind("line " + std::to_string(2 + 24 + 1 + 5 + 1) + ":", 0), 0u) << diff;
  EXPECT_EQ(split_lines(diff).size(), 3u) << diff;
}

}  // namespace
}  // namespace tallowmar::tui::app
