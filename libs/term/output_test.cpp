/*
 * Checks the framed output by pointing the process-wide sink at another stream, drawing, and
 * searching the text that arrived. Each test puts stdout back with colour off, because the sink
 * outlives the test.
 */
#include "libs/term/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string capture(bool colour, void (*draw)()) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  term::set_output_for_testing(f, colour);
  draw();
  // open_memstream brings buf and len up to date on a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller and is freed below.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  term::set_output_for_testing(stdout, false);
  return s;
}

TEST(Output, TitleIsBlackOnCyanOnlyWithColour) {
  auto coloured = capture(true, [] { term::intro(" tallowmar-agent init "); });
  EXPECT_NE(coloured.find("\x1b[30;46m tallowmar-agent init \x1b[0m"), std::string::npos);
  auto plain = capture(false, [] { term::intro(" tallowmar-agent init "); });
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find(" tallowmar-agent init "), std::string::npos);
}

TEST(Output, NoteBoxKeepsEveryLineAndSpinnerWritesItsOutcome) {
  auto s = capture(false, [] {
    term::note("Run one of:\n  fernquill update", "Update");
    term::Spinner sp("Checking...");
    sp.stop("done here");
    term::outro("All good!");
  });
  EXPECT_NE(s.find("Update"), std::string::npos);
  EXPECT_NE(s.find("  Run one of:"), std::string::npos);
  EXPECT_NE(s.find("    fernquill update"), std::string::npos);
  EXPECT_NE(s.find("done here"), std::string::npos);
  EXPECT_NE(s.find("All good!"), std::string::npos);
}

TEST(Output, WritesToAClosedStreamAreIgnored) {
  // On Linux this device opens normally but fails every write with a full-disk error. The test
  // passes if the calls simply return.
  std::FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  term::set_output_for_testing(f, false);
  term::info("nobody reads this");
  term::outro("still fine");
  term::set_output_for_testing(stdout, false);
  std::fclose(f);
}

}  // namespace
