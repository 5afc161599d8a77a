// Connects to the agent's event stream and prints each message on its own line; exits after
// `count` messages. Usage: node ws_client.mjs <url> <count>
import WebSocket from "ws";

const [url, count] = process.argv.slice(2);
let left = Number(count);
const ws = new WebSocket(url);
ws.on("open", () => process.stdout.write("open\n"));
ws.on("message", (data, isBinary) => {
  process.stdout.write((isBinary ? "binary:" : "") + data.toString() + "\n");
  if (--left === 0) ws.close(1000);
});
ws.on("close", () => process.exit(0));
ws.on("error", (e) => {
  process.stdout.write("error:" + e.message + "\n");
  process.exit(1);
});
