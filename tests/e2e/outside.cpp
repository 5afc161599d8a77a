/*
 * Sends HTTP requests with libcurl, either from this process's own network or from a second
 * address in a separate Linux network namespace, and runs helper programs for end-to-end tests.
 * Outside::create joins the host to a new namespace by a veth pair, and Outside::request enters
 * that namespace on a short-lived thread before handing over to the free request function. Child
 * starts a program with its output going to a file, which can be read while the program still
 * runs. The rest prepares node command lines, fetches proofs from a node script, and converts text
 * and time.
 */
#include "tests/e2e/outside.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning less than the full
// count would make it abort the transfer.
size_t append_body(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Splits at the first colon, so later colons stay in the value: "Content-Type: text/plain\r\n" is
// stored as "content-type" with "text/plain". The status line and the closing blank line hold no
// colon and are skipped. A repeated header keeps its last value.
size_t header_line(char* p, size_t s, size_t n, void* out) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return s * n;
}

// The local static runs the global setup once, even when several threads arrive together.
void ensure_curl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Namespaces of earlier test processes that were killed before they could delete theirs (named
// after their process id, in hex): deleted, their veth pairs with them, so they neither pile up on
// the machine nor take the name of a later process that gets the same id.
void remove_stale_namespaces() {
  const std::string prefix = "tallowmar-e2e-";
  FILE* list = ::popen("ip netns list 2>/dev/null", "r");
  if (!list) return;
  std::vector<std::string> stale;
  char line[256];
  while (std::fgets(line, sizeof line, list)) {
    const std::string name = std::string(line).substr(0, std::string(line).find_first_of(" \n"));
    if (!name.starts_with(prefix)) continue;
    // Hex digits contain no 'n', so the first one after the prefix ends the process id:
    // "tallowmar-e2e-1a2bn5" gives 0x1a2b, which is 6699.
    const auto n = name.find('n', prefix.size());
    if (n == std::string::npos) continue;
    const unsigned long pid = std::strtoul(name.substr(prefix.size(), n - prefix.size()).c_str(), nullptr, 16);
    if (pid == 0) continue;
    // The sweep runs before this process adds its first namespace, so a name with our own id is a
    // leftover too. Signal 0 just probes: ESRCH means the process is gone, while EPERM means it
    // exists and its namespace must stay.
    if (pid == static_cast<unsigned long>(::getpid()) ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
      stale.push_back(name);
  }
  ::pclose(list);
  for (const auto& name : stale) sh("ip netns del " + name);
}

// A file that does not exist yet reads as empty, which happens when a Child's output is read
// before the child has created it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Reply request(const Call& call) {
  ensure_curl();
  Reply out;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!call.content_type.empty() && (call.method == "POST" || !call.body.empty()))
    headers = curl_slist_append(headers, ("Content-Type: " + call.content_type).c_str());
  else
    headers = curl_slist_append(headers, "Content-Type:");  // curl adds none of its own then
  for (const auto& line : call.headers) headers = curl_slist_append(headers, line.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for large bodies
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, since Outside::request runs this on another
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!call.source_ip.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, call.source_ip.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   call.http2 ? long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE) : long(CURL_HTTP_VERSION_1_1));
  if (call.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (call.method == "POST") {
    // libcurl keeps this pointer without copying the body, so call.body must stay unchanged until
    // the transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    // Replaces just the method word; a body set below would otherwise be sent as POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
  }
  CURLcode rc = curl_easy_perform(h);
  // A server that answers before reading a large body and closes may cut the upload short; the
  // status it sent still counts.
  if (rc == CURLE_OK || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &out.http_version);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

std::unique_ptr<Outside> Outside::create(std::string& why) {
  if (::geteuid() != 0) {
    why = "not root: no network namespace can be made";
    return nullptr;
  }
  static std::atomic<unsigned> counter{0};
  // Runs from 0 to 63 and then repeats, so names and subnets differ within 64 consecutive calls.
  const unsigned n = counter++ % 64;
  const unsigned pid = static_cast<unsigned>(::getpid());
  // 2^22 /30 subnets in 10/8: the process id picks 2^16 of them, the counter the rest.
  const unsigned subnet = ((pid & 0xffffu) << 6) | n;
  const std::string base = "10." + std::to_string((subnet >> 14) & 0xff) + "." + std::to_string((subnet >> 6) & 0xff) + ".";
  const unsigned last = (subnet & 63u) * 4u;
  std::unique_ptr<Outside> o(new Outside);
  char tag[24];
  std::snprintf(tag, sizeof tag, "%xn%u", pid, n);
  o->name_ = std::string("tallowmar-e2e-") + tag;
  o->host_end_ = std::string("teh") + tag;  // at most 15 characters: "teh" + 6 hex + "n" + 2
  const std::string far_end = std::string("ter") + tag;
  o->host_ip_ = base + std::to_string(last + 1);
  o->caller_ip_ = base + std::to_string(last + 2);
  static std::once_flag swept;
  std::call_once(swept, remove_stale_namespaces);
  sh("ip link del " + o->host_end_);  // a stale pair of that name, if any, went with its namespace or goes now
  if (!sh("ip netns add " + o->name_)) {
    why = "`ip netns add` failed";
    return nullptr;
  }
  // Set before the links are made, so that a failure below still has the destructor remove the
  // namespace.
  o->made_ = true;
  // The far end is moved before it gets its address, because changing namespace clears an
  // interface's addresses and takes it down. The first failing command stops the chain.
  const bool ok = sh("ip -n " + o->name_ + " link set lo up") &&
                  sh("ip link add " + o->host_end_ + " type veth peer name " + far_end) &&
                  sh("ip link set " + far_end + " netns " + o->name_) &&
                  sh("ip addr add " + o->host_ip_ + "/30 dev " + o->host_end_) &&
                  sh("ip link set " + o->host_end_ + " up") &&
                  sh("ip -n " + o->name_ + " addr add " + o->caller_ip_ + "/30 dev " + far_end) &&
                  sh("ip -n " + o->name_ + " link set " + far_end + " up");
  if (!ok) {
    why = "the veth pair could not be set up";
    return nullptr;  // the destructor deletes what was made
  }
  return o;
}

Outside::~Outside() {
  if (!made_) return;
  // Deleting the namespace takes its veth end, and with it the host end; deleting the host end
  // first covers a namespace that some stray process still holds open.
  sh("ip link del " + host_end_);
  sh("ip netns del " + name_);
}

Reply Outside::request(const Call& call) const {
  ensure_curl();
  Reply out;
  std::string failure;
  // setns changes the network of the calling thread alone, so a thread that ends afterwards spares
  // the caller any switching back. The failure travels out as a string because an exception
  // escaping the thread would terminate the process.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter network namespace " + name_;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out = e2e::request(call);
  });
  t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return out;
}

Child::Child(std::vector<std::string> argv, fs::path output_file) : out_(std::move(output_file)) {
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // Both output streams share one file offset, so their writes follow each other instead of
    // overwriting.
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

// After a failed fork pid_ is -1, and kill(-1) would signal every process we may signal. Waiting
// after the kill reaps the child.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Child::output() const { return read_file(out_); }

// A last line without its newline is returned too, so a line still being written can appear cut
// short.
std::vector<std::string> Child::lines() const {
  std::vector<std::string> out;
  std::istringstream in(output());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> node_script(const std::string& relative_path, std::vector<std::string> args) {
  std::vector<std::string> argv{"node", std::string(TALLOWMAR_SOURCE_DIR) + "/" + relative_path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

nlohmann::json ethers_proofs(const nlohmann::json& cases) {
  static std::atomic<unsigned> n{0};
  const fs::path input =
      fs::temp_directory_path() / ("tallowmar-proofs-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // opens it.
  std::ofstream(input) << cases.dump();
  const std::string command = "node '" + std::string(TALLOWMAR_SOURCE_DIR) + "/tests/e2e/proofs.mjs' '" +
                              std::string(TALLOWMAR_SOURCE_DIR) + "/tests/api/package.json' '" + input.string() + "'";
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
    ::pclose(p);
  }
  fs::remove(input);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // Unparsable output comes back as a discarded value, which is no array, so it also ends here
  // with the raw text in the message.
  if (!doc.is_array() || doc.size() != cases.size())
    throw std::runtime_error("ethers gave no proofs (npm ci in tests/api?): " + text);
  return doc;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string hex_of(std::string_view text) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative index. "Az" becomes "417a",
  // without a 0x prefix.
  for (unsigned char c : text) out += {d[c >> 4], d[c & 15]};
  return out;
}

}  // namespace e2e
