// Policy programs for the runtime's tests, one per behaviour, chosen with -DPOLICY_<NAME>. Built with
// clang for wasm32 the way a wallet owner would build one (see the README).
typedef unsigned char u8;
typedef unsigned int u32;

__attribute__((import_module("env"), import_name("host_log"))) void host_log(const char* p, int n);
__attribute__((import_module("env"), import_name("host_keccak256"))) void host_keccak256(const u8* in, int n, u8* out);
__attribute__((import_module("env"), import_name("host_get_time"))) long long host_get_time(void);

static int len(const char* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}
static void log_str(const char* s) { host_log(s, len(s)); }

// Position of the value of `"key":"` in the context, or -1.
static int find_value(const char* ctx, int n, const char* key) {
  int k = len(key);
  for (int i = 0; i + k + 4 <= n; i++) {
    if (ctx[i] != '"') continue;
    int j = 0;
    while (j < k && ctx[i + 1 + j] == key[j]) j++;
    if (j == k && ctx[i + 1 + k] == '"' && ctx[i + 2 + k] == ':' && ctx[i + 3 + k] == '"') return i + 4 + k;
  }
  return -1;
}

static int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
// The first byte of the message, or -1 for an empty one.
static int first_byte(const char* ctx, int n) {
  int at = find_value(ctx, n, "message");
  if (at < 0 || at + 1 >= n || ctx[at] == '"') return -1;
  return hexval(ctx[at]) * 16 + hexval(ctx[at + 1]);
}
static int contains(const char* ctx, int n, const char* needle) {
  int k = len(needle);
  for (int i = 0; i + k <= n; i++) {
    int j = 0;
    while (j < k && ctx[i + j] == needle[j]) j++;
    if (j == k) return 1;
  }
  return 0;
}

#ifndef POLICY_NO_ALLOC
// Room for the context in fresh pages at the end of memory, which nothing else uses.
__attribute__((export_name("alloc"))) void* alloc(int n) {
#ifdef POLICY_LOG_IN_ALLOC
  log_str("seen in alloc");
#endif
  unsigned long at = __builtin_wasm_memory_size(0);
  if (__builtin_wasm_memory_grow(0, ((unsigned long)n + 65535) / 65536) == (unsigned long)-1) return (void*)-1;
  return (void*)(at * 65536);
}
#endif

#if defined(POLICY_DENY_WORD)
// Refuses any message containing the bytes "deny", giving the reason; approves the rest.
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  if (contains(ctx, n, "64656e79")) {
    log_str("message contains a denied word");
    return 0;
  }
  return 1;
}
#elif defined(POLICY_LOG_IN_ALLOC)
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  log_str("seen in evaluate");
  return 0;
}
#elif defined(POLICY_CODE)
// Returns the message's first byte as a signed number: a way to return any code.
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  int b = first_byte(ctx, n);
  if (b == 0xaa) {  // rejects after logging: empty text, empty text
    host_log("", 0);
    host_log("", 0);
    return 0;
  }
  if (b == 0xbb) {  // a, invalid UTF-8, out of range, negative length, b
    log_str("a");
    host_log("\xff\xfe", 2);
    host_log((const char*)0x7ffffff0, 64);
    host_log("x", -1);
    log_str("b");
    return 0;
  }
  if (b == 0xcc) {  // one empty text
    host_log("", 0);
    return 0;
  }
  return (signed char)b;
}
#elif defined(POLICY_NO_ALLOC)
// Without alloc the context lands past the end of memory; the program's own constants must survive.
static const char kMarker[] = "constants intact";
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  const volatile char* m = kMarker;
  const char want[] = {'c', 'o', 'n', 's', 't', 'a', 'n', 't', 's', ' ', 'i', 'n', 't', 'a', 'c', 't', 0};
  for (int i = 0; i < (int)sizeof(want); i++)
    if (m[i] != want[i]) {
      log_str("constants overwritten by the context");
      return 0;
    }
  if (find_value(ctx, n, "wallet_id") < 0) {
    log_str("no context");
    return 0;
  }
  return 1;
}
#elif defined(POLICY_HOST)
// Logs Keccak-256 of the empty input, whether the clock is plausible, and the whole context; rejects.
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  static const char kHex[] = "0123456789abcdef";
  u8 digest[32];
  char line[64];
  host_keccak256((const u8*)ctx, 0, digest);
  for (int i = 0; i < 32; i++) {
    line[2 * i] = kHex[digest[i] >> 4];
    line[2 * i + 1] = kHex[digest[i] & 15];
  }
  host_log(line, 64);
  log_str(host_get_time() > 1600000000 ? "clock ok" : "clock wrong");
  host_log(ctx, n);
  return 0;
}
#elif defined(POLICY_SPIN)
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  volatile int x = 0;
  for (;;) x++;
}
#elif defined(POLICY_SLOW)
// Hashes (little fuel, much time) until the clock has moved on two seconds, then approves: a
// program that only a deadline over the whole list can stop a long list of.
static u8 scratch[4 * 65536];
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  long long until = host_get_time() + 2;
  while (host_get_time() < until) host_keccak256(scratch, sizeof scratch, scratch);
  return 1;
}
#elif defined(POLICY_GROW)
// Grows memory a page at a time until refused, then returns the pages it reached.
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  while (__builtin_wasm_memory_grow(0, 1) != (unsigned long)-1) {
  }
  return (int)__builtin_wasm_memory_size(0);
}
#elif defined(POLICY_GROW_FOREVER)
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  for (;;) __builtin_wasm_memory_grow(0, 1);
}
#elif defined(POLICY_FLOOD)
// Logs far more than anyone should read, with control characters, then rejects.
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  static char line[2000];
  for (int i = 0; i < (int)sizeof(line); i++) line[i] = (i % 50 == 0) ? '\n' : (i % 50 == 1 ? '\x1b' : 'x');
  for (int i = 0; i < 10000; i++) host_log(line, sizeof(line));
  return 0;
}
#else
#error "choose a POLICY_ variant"
#endif
