/*
 * Checks the prompts end to end, from keystrokes to the returned result. Each interactive case
 * runs a prompt in a child on its own pseudo-terminal, waits for the prompt's text, types the
 * bytes a terminal would send, then waits for the line in which the child reports its result.
 * Waiting first keeps the keys from racing the child's start. The case without a terminal reports
 * through a pipe instead.
 */
#include "libs/term/prompt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace term {
namespace {

// Runs `body` in a child whose controlling terminal is a fresh pty; the child prints the prompt's
// result as "RESULT:<text>" or "ERROR:<text>" on the terminal and exits.
class Pty {
 public:
  explicit Pty(const std::function<std::string()>& body) {
    // In the child forkpty returns 0 with the terminal as standard input, output and error, so
    // what it writes to STDOUT_FILENO arrives at master_.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      const std::string line = "\n" + body() + "\n";
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
      ::_exit(0);
    }
  }
  ~Pty() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  bool expect(std::string_view text) {
    for (;;) {
      if (auto at = out_.find(text, seen_); at != std::string::npos) {
        // Moving past the match makes the next call look only at newer text. A text split over two
        // reads is still found, because out_ keeps everything.
        seen_ = at + text.size();
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      // The 30 seconds start again with each chunk that arrives.
      if (::poll(&p, 1, 30'000) <= 0) return false;
      char buf[1024];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  std::size_t seen_ = 0;
};

// Callers name R themselves, since it cannot be deduced from a lambda passed as a std::function.
template <class R>
std::string show(const base::Result<R>& r, const std::function<std::string(const R&)>& text) {
  return r ? "RESULT:" + text(*r) : "ERROR:" + r.error();
}

TEST(Prompt, PasswordIsMaskedAndEditable) {
  Pty t{[] { return show<base::SecretString>(password("Secret"), [](auto& s) { return std::string{s.view()}; }); }};
  ASSERT_TRUE(t.expect("Secret"));
  // The literal is split because a hex escape takes every hex digit that follows, and 9 is one.
  t.send("hunter2x\x7f" "9\r");  // a backspace drops the 'x'
  ASSERT_TRUE(t.expect("RESULT:hunter29"));
  EXPECT_NE(t.output().find("▪▪▪▪▪▪▪"), std::string::npos);
  // The result line prints hunter29, so only the text with the deleted x can show that typed keys
  // were echoed.
  EXPECT_EQ(t.output().find("hunter2x"), std::string::npos);
}

TEST(Prompt, ConfirmDefaultsToNoAndTakesYesByKeyOrArrow) {
  struct Case {
    const char* keys;
    const char* result;
  };
  // The last row checks that a later n overrides an earlier y.
  const Case cases[] = {{"\r", "RESULT:no"}, {"y\r", "RESULT:yes"}, {"\x1b[D\r", "RESULT:yes"}, {"yn\r", "RESULT:no"}};
  for (const auto& c : cases) {
    Pty t{[] { return show<bool>(confirm("Sure?"), [](const bool& b) { return std::string{b ? "yes" : "no"}; }); }};
    ASSERT_TRUE(t.expect("Sure?"));
    t.send(c.keys);
    EXPECT_TRUE(t.expect(c.result)) << c.keys << t.output();
  }
}

TEST(Prompt, EndOfInputAndCtrlCFailInsteadOfLooping) {
  struct Case {
    const char* keys;
    const char* result;
  };
  const Case cases[] = {{"\x04", "ERROR:end of input"}, {"\x03", "ERROR:cancelled"}, {"\x1b\x1b", "ERROR:cancelled"}};
  for (const auto& c : cases) {
    Pty t{[] { return show<std::string>(input("Name", "placeholder"), [](auto& s) { return s; }); }};
    ASSERT_TRUE(t.expect("Name"));
    t.send(c.keys);
    EXPECT_TRUE(t.expect(c.result)) << t.output();
  }
}

TEST(Prompt, InputAndSelectReturnWhatWasChosen) {
  {
    Pty t{[] { return show<std::string>(input("Name", "0x..."), [](auto& s) { return s; }); }};
    ASSERT_TRUE(t.expect("0x..."));
    t.send("héllo\r");
    EXPECT_TRUE(t.expect("RESULT:héllo"));
  }
  {
    Pty t{[] {
      const std::string options[] = {"alpha", "beta", "gamma"};
      return show<std::size_t>(select("Pick", options), [](const std::size_t& i) { return std::to_string(i); });
    }};
    ASSERT_TRUE(t.expect("gamma"));
    t.send("\x1b[B\x1b[B\x1b[B\x1b[A\r");  // down, down, down (wraps to 0), up (wraps to 2)
    EXPECT_TRUE(t.expect("RESULT:2"));
  }
}

TEST(Prompt, NoTerminalIsAClearError) {
  // A child with no controlling terminal at all.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    auto r = read_hidden_line("pw: ");
    // On success only a fixed word goes into the pipe, not the line that was read.
    const std::string line = r ? "RESULT" : r.error();
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256] = {};
  (void)!::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string{buf}.rfind("no terminal: ", 0), 0u) << buf;
}

}  // namespace
}  // namespace term
