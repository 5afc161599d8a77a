// A policy program as a wallet owner would write one, built with clang for wasm32. It exercises what
// compilers emit: bulk-memory memcpy/memset, call_indirect through a function table (padded table
// index with reference types), 64-bit arithmetic, sign extension and saturating conversions.
typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

#ifdef POLICY_STANDALONE
// For engines without these host functions (the benchmark's wasm-interp): stand-ins inside the module.
static int logged;
// Adds the length plus one for a non-null pointer, so a 32-byte line adds 33.
static void host_log(const char* p, int n) { logged += n + (p != 0); }
// Not Keccak: a 32-bit xor-and-multiply hash whose four bytes, lowest first, repeat eight times to
// fill the 32 bytes of output.
static void host_keccak256(const u8* in, int n, u8* out) {
  u32 h = 0x811c9dc5u;
  for (int i = 0; i < n; i++) h = (h ^ in[i]) * 0x01000193u;
  for (int i = 0; i < 32; i++) out[i] = (u8)(h >> ((i % 4) * 8));
}
static long long host_get_time(void) { return 1700000000; }
#else
__attribute__((import_module("env"), import_name("host_log"))) void host_log(const char* p, int n);
__attribute__((import_module("env"), import_name("host_keccak256"))) void host_keccak256(const u8* in, int n, u8* out);
__attribute__((import_module("env"), import_name("host_get_time"))) long long host_get_time(void);
#endif

static u8 heap[1 << 16];
static u32 top;

// Bump allocation: top moves up by n rounded to a multiple of 8, so 13 bytes take 16. Nothing is
// freed one by one; run rewinds top instead.
__attribute__((export_name("alloc"))) void* alloc(int n) {
  void* p = heap + top;
  top += ((u32)n + 7u) & ~7u;
  return p;
}

static int len(const char* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}
static void log_str(const char* s) { host_log(s, len(s)); }

// Position just after `"key":"` in the context, or -1.
static int find_value(const char* ctx, int n, const char* key) {
  int k = len(key);
  // The bound keeps the furthest read, ctx[i + 3 + k], inside n.
  for (int i = 0; i + k + 3 < n; i++) {
    if (ctx[i] != '"') continue;
    int j = 0;
    while (j < k && ctx[i + 1 + j] == key[j]) j++;
    // The closing quote must match too, so "message" does not find "message_hex". A string value's
    // opening quote is skipped: in {"chain":"t"} the key's quote is at 1 and k is 5, so the result
    // is 10, the index of t.
    if (j == k && ctx[i + 1 + k] == '"' && ctx[i + 2 + k] == ':') return i + 3 + k + (ctx[i + 3 + k] == '"');
  }
  return -1;
}

static u64 mix_add(u64 a, u64 b) { return a + b * 0x9E3779B97F4A7C15ull; }
static u64 mix_xor(u64 a, u64 b) { return (a ^ b) * 0xBF58476D1CE4E5B9ull; }
static u64 mix_rot(u64 a, u64 b) { return (a << 13 | a >> 51) + b; }
static u64 (*const mixers[3])(u64, u64) = {mix_add, mix_xor, mix_rot};

static const char kHex[] = "0123456789abcdef";

// Returns 1 to approve, 0 when the message is missing, empty or too long, 2 when the clock is
// below its floor, and -1 when the chain value starts with t. run counts only 1 as approval.
__attribute__((export_name("evaluate"))) int evaluate(const char* ctx, int n) {
  u8 copy[512];
  u8 digest[32];
  char line[80];
  // Caps the copy at the 512-byte buffer; the digest covers those bytes, while the mixing loop
  // reads all n.
  int m = n < (int)sizeof(copy) ? n : (int)sizeof(copy);
  __builtin_memcpy(copy, ctx, (unsigned long)m);
  __builtin_memset(digest, 0, sizeof(digest));
  host_keccak256(copy, m, digest);

  u64 h = 0;
  // The byte is unsigned to pick a mixer but signed as an operand: 0xFF selects index 0 and is
  // passed as 64 one bits.
  for (int i = 0; i < n; i++) h = mixers[(u8)ctx[i] % 3](h, (u64)(signed char)ctx[i]);
  for (int i = 0; i < 8; i++) {
    // High digit first: i = 0 shifts by 60 and 56, i = 7 by 4 and 0, filling 16 characters.
    line[i * 2] = kHex[(h >> (60 - i * 8)) & 15];
    line[i * 2 + 1] = kHex[(h >> (56 - i * 8)) & 15];
  }
  __builtin_memcpy(line + 16, " digest ", 8);
  for (int i = 0; i < 4; i++) {
    line[24 + i * 2] = kHex[digest[i] >> 4];
    line[25 + i * 2] = kHex[digest[i] & 15];
  }
  host_log(line, 32);

  // Dropping 11 bits leaves 53, which a double holds exactly; dividing by 2 to the 53rd gives a
  // fraction below 1 before scaling.
  double ratio = (double)(h >> 11) / 9007199254740992.0 * 1e12;
  long long scaled = (long long)ratio;  // saturating with -mnontrapping-fptoint
  if (scaled < 0) log_str("negative");

  int msg = find_value(ctx, n, "message");
  if (msg < 0) {
    log_str("no message");
    return 0;
  }
  int hex_len = 0;
  while (msg + hex_len < n && ctx[msg + hex_len] != '"') hex_len++;
  if (hex_len == 0) {
    log_str("empty message");
    return 0;
  }
  if (hex_len > 128) {
    log_str("message too long");
    log_str("limit is 64 bytes");
    return 0;
  }
  if (host_get_time() < 1600000000) return 2;
  int chain = find_value(ctx, n, "chain");
  if (chain >= 0 && ctx[chain] == 't') return -1;
  return 1;
}

#ifdef POLICY_STANDALONE
static const char kContext[] =
    "{\"wallet_id\":\"wallet-7\",\"chain\":\"ethereum\",\"message\":\"0123456789abcdef0123456789abcdef\","
    "\"message_hex\":\"0123456789abcdef0123456789abcdef\",\"timestamp\":1700000000,\"signer\":\"0xabcdef\"}";

// 2000 evaluations of one context, as a node would run them for 2000 sign requests.
__attribute__((export_name("run"))) int run(void) {
  int approved = 0;
  logged = 0;
  for (int i = 0; i < 2000; i++) {
    // Rewinds the heap so each round reuses its start; 2000 copies of the context would not fit in
    // 65536 bytes.
    top = 0;
    char* at = alloc(sizeof(kContext) - 1);
    __builtin_memcpy(at, kContext, sizeof(kContext) - 1);
    approved += evaluate(at, sizeof(kContext) - 1) == 1;
  }
  // Each round approves once and logs one 32-byte line, so the expected total is 2000 + 2000 * 33
  // = 68000.
  return approved + logged;
}
#endif
