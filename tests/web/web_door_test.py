#!/usr/bin/env python3
"""The web door against the real server: a library's WebSocket client (Debian's python3-websockets),
raw sockets for what no library would send, and Windows-style TCP members beside them.

    web_door_test.py SERVER [TEST...]    TEST as unittest names it, such as WebDoorTest.test_origin
"""
import asyncio
import base64
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

SERVER = None
# Generous, as a shared machine may be busy: every wait ends as soon as what it waits for is seen.
TIMEOUT = 10.0
MASK = 0x5A
KEY = base64.b64encode(b"sixteen byte key").decode()


def wait_until(check, timeout=TIMEOUT, every=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(every)


class Server:
    """velmora-server with its web door on free loopback ports, and every newcomer shown nothing
    but the greeting unless asked."""

    def __init__(self, *args, history=False):
        self.dir = tempfile.TemporaryDirectory(prefix="velmora-web-")
        self.log_path = os.path.join(self.dir.name, "log")
        extra = [] if history else ["--history", "0"]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [SERVER, "--bind", "127.0.0.1", "--port", "0", "--web", "127.0.0.1:0", *extra, *args],
                stdout=subprocess.PIPE, stderr=log)
        ready, _, _ = select.select([self.process.stdout], [], [], TIMEOUT)
        if not ready:
            raise AssertionError("the server printed no port; its log:\n" + self.log())
        self.port = int(self.process.stdout.readline())
        found = wait_until(lambda: re.search(r"web door open on http://127\.0\.0\.1:(\d+)/", self.log()))
        if not found:
            raise AssertionError("the server logged no web door; its log:\n" + self.log())
        self.web_port = int(found.group(1))

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def wait_log(self, needle):
        return wait_until(lambda: needle in self.log())

    def ctl(self, *words):
        return subprocess.run([SERVER, "ctl", "--control", self.path("control"), *words], capture_output=True,
                              text=True, timeout=TIMEOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def close(self):
        self.stop()
        self.process.stdout.close()
        self.dir.cleanup()


# Every test's sockets, closed after it.
OPEN = []


def connect(port, source="127.0.0.1", receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    OPEN.append(sock)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((source, 0))
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", port))
    return sock


class TcpMember:
    """A member as the Windows client is one: plain bytes out, masked lines in."""

    def __init__(self, server, source="127.0.0.1"):
        self.sock = connect(server.port, source)
        self.buffer = b""

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the server closed; unread: %r" % self.buffer)
            self.buffer += bytes(b ^ MASK for b in chunk)
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def line_with(self, needle):
        while True:
            line = self.line()
            if needle in line:
                return line

    def send(self, data):
        self.sock.sendall(data)


class RawWeb:
    """A WebSocket client that sends whatever it is told, masked or not, and reads frames as they come."""

    def __init__(self, server, source="127.0.0.1", receive_buffer=None):
        self.server = server
        self.sock = connect(server.web_port, source, receive_buffer)
        self.buffer = b""

    def request(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        return head.decode("latin-1")

    def status(self):
        return int(self.head().split(" ", 2)[1])

    def upgrade(self, fields=(), path="/room"):
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % self.server.web_port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + KEY, "Sec-WebSocket-Version: 13", *fields]
        self.request("\r\n".join(lines) + "\r\n\r\n")
        return self.status()

    def send_frame(self, opcode, payload=b"", masked=True, final=True):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([(0x80 if final else 0) | opcode])
        bit = 0x80 if masked else 0
        if len(payload) < 126:
            head += bytes([bit | len(payload)])
        elif len(payload) < 65536:
            head += bytes([bit | 126]) + struct.pack("!H", len(payload))
        else:
            head += bytes([bit | 127]) + struct.pack("!Q", len(payload))
        if masked:
            mask = os.urandom(4)
            head += mask
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + payload)

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed with %d of %d bytes" % (len(self.buffer), n))
            self.buffer += chunk
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def frame(self):
        first, second = self._take(2)
        if second & 0x80:
            raise AssertionError("the server masked a frame")
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._take(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._take(8))[0]
        return first & 0x0F, self._take(length)

    def text(self):
        opcode, payload = self.frame()
        if opcode != 0x1:
            raise AssertionError("expected a text frame, got opcode %d: %r" % (opcode, payload))
        return payload.decode("utf-8")

    def close_frame(self):
        """The close frame's code and reason, after any text frames, which are kept in self.texts."""
        self.texts = []
        while True:
            opcode, payload = self.frame()
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if payload else None
                return code, payload[2:].decode("utf-8")
            self.texts.append(payload.decode("utf-8", errors="replace"))

    def ended(self):
        """True once the server has ended the connection, by a FIN or a reset."""
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class DoorCase(unittest.TestCase):
    def tearDown(self):
        while OPEN:
            OPEN.pop().close()

    def server(self, *args, **kwargs):
        server = Server(*args, **kwargs)
        self.addCleanup(server.close)
        return server

    def member(self, server, fields=(), source="127.0.0.1"):
        web = RawWeb(server, source)
        self.assertEqual(web.upgrade(fields), 101)
        self.assertTrue(web.text().startswith("Welcome, guest-"))
        return web


class WebDoorTest(DoorCase):
    def test_lines_and_their_characters_go_both_ways_as_frames(self):
        server = self.server()
        windows = TcpMember(server)
        self.assertEqual(windows.line(), b"Welcome, guest-1! 0 others here.")

        async def browser():
            async with websockets.connect("ws://127.0.0.1:%d/room" % server.web_port) as ws:
                self.assertEqual(await ws.recv(), "Welcome, guest-2! 1 other here.")
                self.assertEqual(windows.line(), b"guest-2 joined")
                await ws.send("café €")
                self.assertEqual(windows.line(), b"guest-2: caf\xe9 \x80")
                await ws.send("a😀b\u0081")
                self.assertEqual(windows.line(), b"guest-2: a?b\x81")
                windows.send(b"na\xefve \x80 \x8d\x9f")
                self.assertEqual(await ws.recv(), "guest-1: naïve € \u008dŸ")
                pong = await ws.ping(b"still there?")
                await asyncio.wait_for(pong, TIMEOUT)
                await ws.send("/quit for now")
                self.assertEqual(await ws.recv(), "Goodbye, guest-2!")
                with self.assertRaises(websockets.ConnectionClosedOK):
                    await asyncio.wait_for(ws.recv(), TIMEOUT)
                self.assertEqual(ws.close_code, 1000)

        asyncio.run(browser())
        self.assertEqual(windows.line(), b"guest-2 left (for now)")

    def test_a_long_message_is_one_message_cut_into_lines(self):
        server = self.server()
        windows = TcpMember(server)
        windows.line()
        web = self.member(server)
        windows.line_with(b"joined")
        web.send_frame(0x1, "é" * 4096)
        lines = [windows.line() for _ in range(17)]
        self.assertEqual(b"".join(line[len(b"guest-2: "):] for line in lines), b"\xe9" * 4096)
        windows.send(b"\x80" * 300)
        self.assertEqual(web.text(), "guest-1: " + "€" * 245)
        self.assertEqual(web.text(), "guest-1: " + "€" * 55)

    def test_only_the_pages_own_origin_or_a_chosen_one_may_open_it(self):
        server = self.server("--web-origin", "https://chat.example.org")
        own = "http://127.0.0.1:%d" % server.web_port
        cases = [((), 101), (("Origin: " + own,), 101), (("Origin: https://chat.example.org",), 101),
                 (("Origin: http://evil.example.org",), 403), (("Origin: https://127.0.0.1:%d" % server.web_port,), 403),
                 (("Origin: null",), 403), (("Origin: " + own, "Origin: " + own), 403)]
        for fields, status in cases:
            with self.subTest(fields=fields):
                web = RawWeb(server)
                self.assertEqual(web.upgrade(fields), status)
        self.assertTrue(server.wait_log("refused a WebSocket from a page of http://evil.example.org"))

    def proxied_server(self, *args):
        directory = tempfile.TemporaryDirectory(prefix="velmora-web-control-")
        self.addCleanup(directory.cleanup)
        server = self.server("--web-trusted-proxy", "127.0.0.1", "--control", os.path.join(directory.name, "control"),
                             *args)
        server.path = lambda name: os.path.join(directory.name, name)
        return server

    def test_a_proxys_forwarded_address_is_banned_and_anyone_elses_header_ignored(self):
        server = self.proxied_server()
        behind = self.member(server, ["X-Forwarded-For: 198.51.100.1, 127.0.0.5"])
        who = server.ctl("who").stdout
        self.assertRegex(who, r"guest-1 +127\.0\.0\.5 \(web, via 127\.0\.0\.1:\d+\)")
        self.assertEqual(server.ctl("ban", "127.0.0.5", "trouble").returncode, 0)
        code, _ = behind.close_frame()
        self.assertEqual(behind.texts, ["Your address was banned from the room (trouble)."])
        self.assertEqual(code, 1000)
        again = RawWeb(server)
        self.assertEqual(again.upgrade(["X-Forwarded-For: 127.0.0.5"]), 101)
        self.assertEqual(again.close_frame(), (1008, "Your address is banned from this room (trouble)."))
        self.assertEqual(again.texts, ["Your address is banned from this room (trouble)."])
        self.assertTrue(again.ended())
        # The header from a peer that is no trusted proxy says nothing: its own address is the member's.
        direct = self.member(server, ["X-Forwarded-For: 127.0.0.5"], source="127.0.0.2")
        self.assertRegex(server.ctl("who").stdout, r"guest-2 +127\.0\.0\.2:\d+ \(web\)")
        self.assertEqual(server.ctl("ban", "127.0.0.2").returncode, 0)
        self.assertEqual(direct.close_frame()[0], 1000)

    def test_a_forwarded_address_that_is_not_ipv4_is_refused_with_its_reason(self):
        server = self.proxied_server()
        for forwarded, says in [("2001:db8::1", "IPv4 addresses only"), ("unknown", "did not say where")]:
            with self.subTest(forwarded=forwarded):
                web = RawWeb(server)
                self.assertEqual(web.upgrade(["X-Forwarded-For: " + forwarded]), 101)
                code, reason = web.close_frame()
                self.assertEqual(code, 1008)
                self.assertIn(says, reason)
                self.assertEqual(web.texts, [reason])
        self.assertTrue(server.wait_log("refused 2001:db8::1 (via 127.0.0.1:"))

    def test_per_address_limits_hold_behind_the_proxy_and_on_loopback(self):
        server = self.proxied_server("--max-per-address", "3")
        full = "Too many connections from your address (3), please try again later."
        # A forwarded address is held to the limits, and so is a loopback peer that is no proxy,
        # whatever --limit-loopback says.
        for fields, source in [(["X-Forwarded-For: 203.0.113.9"], "127.0.0.1"), ([], "127.0.0.2")]:
            with self.subTest(source=source):
                members = [self.member(server, fields, source) for _ in range(3)]
                web = RawWeb(server, source)
                self.assertEqual(web.upgrade(fields), 101)
                self.assertEqual(web.close_frame(), (1008, full))
                self.assertEqual(len(members), 3)
        # The proxy's own address counted none of its members.
        self.member(server, ["X-Forwarded-For: 203.0.113.10"])
        self.assertEqual(server.log().count("is no --web-trusted-proxy"), 1)

    def test_bad_input_gets_a_clear_answer(self):
        server = self.server()
        cases = [("a message past the bound", lambda web: web.sock.sendall(b"\x81\xFF" + struct.pack("!Q", 20000) + b"mask"), 1009),
                 ("more characters than the room takes", lambda web: web.send_frame(0x1, "x" * 4097), 1009),
                 ("a binary frame", lambda web: web.send_frame(0x2, b"\x00\x01"), 1003),
                 ("a frame not masked", lambda web: web.send_frame(0x1, "hi", masked=False), 1002),
                 ("text not in UTF-8", lambda web: web.send_frame(0x1, b"caf\xe9"), 1007)]
        for what, send, code in cases:
            with self.subTest(what):
                web = self.member(server)
                send(web)
                self.assertEqual(web.close_frame()[0], code)
                self.assertTrue(web.ended())

    def test_requests_get_their_status(self):
        server = self.server()
        here = os.path.dirname(os.path.abspath(__file__))
        page_dir = os.path.join(here, "..", "..", "server", "web", "page")
        with open(os.path.join(page_dir, "index.html"), "rb") as page, open(os.path.join(page_dir, "csp.txt")) as csp:
            html, policy = page.read(), csp.read()
        web = RawWeb(server)
        web.request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head = web.head()
        self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
        for field in ("Content-Type: text/html; charset=utf-8", "Content-Security-Policy: " + policy,
                      "X-Content-Type-Options: nosniff", "Cache-Control: no-cache", "Referrer-Policy: no-referrer",
                      "Content-Length: %d" % len(html)):
            self.assertIn("\r\n" + field + "\r\n", head + "\r\n")
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertTrue(web.ended())
        self.assertEqual(web.buffer, html)
        for request, status in [("GET /other HTTP/1.1\r\nHost: a\r\n\r\n", 404),
                                ("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405),
                                ("GET /room HTTP/1.1\r\nHost: a\r\n\r\n", 400),
                                ("GET / HTTP/1.1\r\nX: " + "x" * 9000 + "\r\n\r\n", 431),
                                ("\x16\x03\x01 not HTTP at all\r\n\r\n", 400)]:
            with self.subTest(request=request[:20]):
                web = RawWeb(server)
                web.request(request)
                self.assertEqual(web.status(), status)

    def test_a_dribbling_request_is_dropped_within_its_bound(self):
        server = self.server()
        web = RawWeb(server)
        web.sock.settimeout(0.2)
        started = time.monotonic()
        dropped = False
        for byte in b"GET /room HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 100:
            try:
                web.sock.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                dropped = True
                break
            if web.ended():
                dropped = True
                break
        self.assertTrue(dropped, "still open after the whole dribble")
        self.assertLess(time.monotonic() - started, 4.0)

    def test_pings_are_answered_and_cost_the_budget_like_messages(self):
        server = self.server("--rate", "4096", "--burst", "1024")
        web = self.member(server)
        web.send_frame(0x9, "hi")
        self.assertEqual(web.frame(), (0xA, b"hi"))
        # 40 pings cost 40 messages, 5 KiB at the least charge: the burst holds 8 of them, and the
        # rest come as the budget refills, at 32 a second.
        started = time.monotonic()
        web.sock.sendall(b"".join(self.masked_ping(i) for i in range(40)))
        for i in range(40):
            self.assertEqual(web.frame(), (0xA, b"%d" % i))
        self.assertGreater(time.monotonic() - started, 0.7)
        self.assertTrue(server.wait_log("throttled"))

        unlimited = self.server("--rate", "0")
        web = self.member(unlimited)
        started = time.monotonic()
        web.sock.sendall(b"".join(self.masked_ping(i) for i in range(400)))
        for i in range(400):
            self.assertEqual(web.frame(), (0xA, b"%d" % i))
        self.assertLess(time.monotonic() - started, 0.5, "--rate 0 holds a browser back")

    @staticmethod
    def masked_ping(i):
        payload = b"%d" % i
        return bytes([0x89, 0x80 | len(payload)]) + b"\0\0\0\0" + payload

    @staticmethod
    def flood_until(member, done):
        """Whole messages as fast as the server reads them, which loopback's kernel buffers (a few
        MiB) take in before anything waits in the server."""
        deadline = time.monotonic() + TIMEOUT
        while not done() and time.monotonic() < deadline:
            member.send(b"z" * 4000)

    def test_a_browser_that_stops_reading_is_cut_at_the_queue_cap(self):
        server = self.server("--rate", "0", "--max-queue", "64K")
        web = RawWeb(server, receive_buffer=4096)
        self.assertEqual(web.upgrade(), 101)
        windows = TcpMember(server)
        self.assertEqual(windows.line(), b"Welcome, guest-2! 1 other here.")
        cut = lambda: "guest-1 disconnected: more than 65536 bytes queued" in server.log()
        self.flood_until(windows, cut)
        self.assertTrue(cut(), server.log())
        self.assertEqual(windows.line_with(b"guest-1"), b"guest-1 left")

    def test_the_memory_bound_sees_browsers_queues(self):
        server = self.server("--rate", "0", "--max-queue", "16M", "--max-memory", "256K")
        web = RawWeb(server, receive_buffer=4096)
        self.assertEqual(web.upgrade(), 101)
        windows = TcpMember(server)
        windows.line()
        cut = lambda: "guest-1 disconnected: the server's queues passed" in server.log()
        self.flood_until(windows, cut)
        self.assertTrue(cut(), server.log())
        self.assertEqual(windows.line_with(b"guest-1"), b"guest-1 left")

    def test_a_stopping_server_says_goodbye_and_closes_in_order(self):
        server = self.server()
        web = self.member(server)
        self.assertEqual(server.stop(), 0)
        code, _ = web.close_frame()
        self.assertEqual(web.texts, ["Server is stopping, goodbye."])
        self.assertEqual(code, 1000)
        self.assertTrue(web.ended())


class BrowserTest(DoorCase):
    """The page in Debian's Chromium, driven by browser-check.mjs, beside a Windows-style member;
    what it showed is kept as a screenshot in VELMORA_WEB_SHOTS (default: the working directory)."""

    HERE = os.path.dirname(os.path.abspath(__file__))

    def browser(self, server, *args):
        if not os.path.isdir(os.path.join(self.HERE, "node_modules", "playwright-core")):
            self.fail("playwright-core is not installed in tests/web; run scripts/setup.sh --test")
        return subprocess.Popen([os.environ.get("VELMORA_NODE", "node"), os.path.join(self.HERE, "browser-check.mjs"),
                                 "--url", "http://127.0.0.1:%d/" % server.web_port, "--timeout-ms", "30000", *args],
                                stdout=subprocess.PIPE, text=True)

    def report(self, browser):
        out, _ = browser.communicate(timeout=60)
        report = json.loads(out.strip().splitlines()[-1])
        self.assertTrue(report["ok"], report)
        return report

    def shot(self, name):
        return os.path.join(os.environ.get("VELMORA_WEB_SHOTS", os.getcwd()), name)

    def test_a_person_in_chromium_talks_with_a_windows_member(self):
        server = self.server()
        windows = TcpMember(server)
        self.assertEqual(windows.line(), b"Welcome, guest-1! 0 others here.")
        markup = "<img src=x onerror=alert(1)> & <b>bold</b>"
        browser = self.browser(server, "--expect-greeting", "Welcome, guest-2! 1 other here.",
                               "--send", "hello from the browser, café",
                               "--expect", "guest-1: hello from Windows, " + markup, "--xss-check",
                               "--screenshot", self.shot("web-page.png"))
        self.assertEqual(windows.line(), b"guest-2 joined")
        self.assertEqual(windows.line(), b"guest-2: hello from the browser, caf\xe9")
        # One write, as two could reach the server as one read, one message.
        windows.send(b"hello from Windows, " + markup.encode())
        report = self.report(browser)
        self.assertIn("hello from the browser, café", report["log"])
        self.assertEqual(windows.line(), b"guest-2 left")

    def test_the_page_at_a_phones_width(self):
        server = self.server()
        self.report(self.browser(server, "--expect-greeting", "Welcome, guest-1! 0 others here.",
                                 "--viewport", "390x844", "--screenshot", self.shot("web-page-phone.png")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = sys.argv.pop(1)
    unittest.main()
