// Reads a server-sent event stream and copies it to standard output as it arrives, after one line
// "status: <code> <content-type>". Usage: node sse_client.mjs <url>
import http from "node:http";

http.get(process.argv[2], (res) => {
  process.stdout.write(`status: ${res.statusCode} ${res.headers["content-type"] ?? ""}\n`);
  res.setEncoding("utf8");
  res.on("data", (chunk) => process.stdout.write(chunk));
  res.on("end", () => process.exit(0));
}).on("error", (e) => {
  process.stdout.write("error:" + e.message + "\n");
  process.exit(1);
});
