/*
 * Hands tests pairs of primes read from a text file, loaded once per process on the first request,
 * and holds TBB to two threads for the whole test process.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "libs/cggmp/testing.h"

#ifndef CGGMP_TESTDATA
#error "CGGMP_TESTDATA must name libs/cggmp/testdata"
#endif

namespace cggmp::testing {
namespace {
// The machine is shared with other test binaries run side by side: two threads per test process.
const tbb::global_control g_limit(tbb::global_control::max_allowed_parallelism, 2);
}  // namespace

std::pair<Int, Int> fixture_primes(std::size_t k) {
  // Initialisation of a local static runs once even when several threads make the first call, so
  // the later calls only index the vector.
  static const std::vector<std::pair<Int, Int>> all = [] {
    std::vector<std::pair<Int, Int>> out;
    std::ifstream in(std::string(CGGMP_TESTDATA) + "/paillier_primes.txt");
    if (!in) {
      std::fprintf(stderr, "missing %s/paillier_primes.txt\n", CGGMP_TESTDATA);
      std::abort();
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string p, q;
      ls >> p >> q;
      out.emplace_back(Int(p, 16), Int(q, 16));
    }
    return out;
  }();
  // at() throws std::out_of_range when the file holds k pairs or fewer.
  return all.at(k);
}

}  // namespace cggmp::testing
