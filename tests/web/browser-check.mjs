// Opens the room's web page in Debian's Chromium, as a person would, and reports what it showed.
//   node browser-check.mjs --url URL [--expect-greeting PREFIX] [--send TEXT]... [--expect LINE]...
//       [--xss-check] [--screenshot PATH] [--viewport WIDTHxHEIGHT] [--timeout-ms N]
// In that order: the greeting is waited for, then each --send is typed and sent with Enter, then
// every --expect line is waited for. --xss-check then makes sure that no received line became
// markup in the log. One JSON object goes to stdout; the exit status is 0 only if all held.
import { chromium } from "playwright-core";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

function parse(argv) {
  const o = { sends: [], expects: [], timeoutMs: 15000, viewport: { width: 1280, height: 800 } };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
      return argv[++i];
    };
    if (name === "--url") o.url = value();
    else if (name === "--expect-greeting") o.greeting = value();
    else if (name === "--send") o.sends.push(value());
    else if (name === "--expect") o.expects.push(value());
    else if (name === "--screenshot") o.screenshot = value();
    else if (name === "--timeout-ms") o.timeoutMs = Number(value());
    else if (name === "--xss-check") o.xssCheck = true;
    else if (name === "--viewport") {
      const [width, height] = value().split("x").map(Number);
      o.viewport = { width, height };
    } else throw new Error(`unknown argument ${name}`);
  }
  if (!o.url) throw new Error("--url is required");
  if (!(o.timeoutMs > 0)) throw new Error("--timeout-ms must be a positive number");
  if (!(o.viewport.width > 0 && o.viewport.height > 0)) throw new Error("--viewport is WIDTHxHEIGHT");
  if (o.xssCheck && !o.expects.some((line) => /[<>&]/.test(line)))
    throw new Error("--xss-check needs an --expect line with markup in it");
  return o;
}

// The page may reach its own server only: the same host and port, over http(s) or ws(s).
function ownOrigin(pageUrl, url) {
  if (url.startsWith("data:")) return true;
  const page = new URL(pageUrl);
  const other = new URL(url);
  const socketScheme = { "http:": "ws:", "https:": "wss:" }[page.protocol];
  return other.host === page.host && (other.protocol === page.protocol || other.protocol === socketScheme);
}

const logLines = () => Array.from(document.querySelectorAll("#log > *"), (row) => row.textContent);

async function check(o) {
  const report = { ok: false, log: [], status: "", error: "", requests: [], foreignRequests: [], consoleErrors: [] };
  const failures = [];
  const profile = await mkdtemp(join(tmpdir(), "velmora-chromium-"));
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium", headless: true, args, viewport: o.viewport,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const record = (url) => {
      report.requests.push(url);
      if (!ownOrigin(o.url, url)) report.foreignRequests.push(url);
    };
    page.on("request", (request) => record(request.url()));
    page.on("websocket", (socket) => record(socket.url()));
    page.on("console", (message) => {
      if (message.type() === "error") report.consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => report.consoleErrors.push(String(error)));
    page.on("dialog", (dialog) => {
      failures.push(`the page opened a dialog (${dialog.type()}): ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });

    const deadline = Date.now() + o.timeoutMs;
    const left = () => Math.max(1, deadline - Date.now());
    const waitForLine = async (what, test, arg) => {
      try {
        await page.waitForFunction(test, arg, { timeout: left(), polling: 50 });
        return true;
      } catch {
        failures.push(`no log line ${what}`);
        return false;
      }
    };

    const response = await page.goto(o.url, { timeout: left() });
    if (!response || !response.ok()) throw new Error(`GET ${o.url} answered ${response && response.status()}`);
    let going = true;
    if (o.greeting !== undefined)
      going = await waitForLine(`starting with ${JSON.stringify(o.greeting)}`,
        (prefix) => Array.from(document.querySelectorAll("#log > *")).some((r) => r.textContent.startsWith(prefix)),
        o.greeting);
    for (const text of o.sends) {
      if (!going) break;
      await page.locator("#send:enabled").waitFor({ timeout: left() });
      await page.fill("#line", text);
      await page.press("#line", "Enter");
    }
    for (const line of going ? o.expects : []) {
      await waitForLine(JSON.stringify(line),
        (want) => Array.from(document.querySelectorAll("#log > *")).some((r) => r.textContent === want), line);
    }
    if (o.xssCheck && going) {
      const markup = await page.evaluate(() => ({
        nested: document.querySelectorAll("#log > * *").length,
        outsideRows: Array.from(document.getElementById("log").children).filter((e) => e.tagName !== "DIV").length,
        images: document.querySelectorAll("img, iframe, object, embed, #log script").length,
      }));
      if (markup.nested || markup.outsideRows || markup.images)
        failures.push(`received text became markup: ${JSON.stringify(markup)}`);
    }

    report.log = await page.evaluate(logLines);
    report.status = await page.locator("#status").textContent();
    if (o.screenshot) await page.screenshot({ path: o.screenshot });
  } catch (error) {
    failures.push(String(error.message || error).split("\n")[0]);
  } finally {
    if (context) await context.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
  }
  if (report.foreignRequests.length) failures.push(`requests beyond the page's own origin: ${report.foreignRequests.join(" ")}`);
  if (report.consoleErrors.length) failures.push(`console errors: ${report.consoleErrors.join(" | ")}`);
  report.ok = failures.length === 0;
  report.error = failures.join("; ");
  return report;
}

let options;
try {
  options = parse(process.argv.slice(2));
} catch (error) {
  console.log(JSON.stringify({ ok: false, log: [], status: "", error: error.message }));
  process.exit(2);
}
const report = await check(options);
console.log(JSON.stringify(report));
process.exit(report.ok ? 0 : 1);
