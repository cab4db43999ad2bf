#!/usr/bin/env python3
"""Derives the page's Content-Security-Policy from index.html and checks csp.txt against it.

    csp-hash.py          exits 1, naming the policy it expected, if csp.txt is not that policy
    csp-hash.py --write  writes the policy to csp.txt

csp.txt holds the header's value and nothing else, not even a line end, so that the server can
send its bytes as they are. The page's one inline script and one inline style are allowed by
their hashes; anything else inline would be refused by the browser, so it is refused here first.
"""
import base64
import hashlib
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
PAGE = HERE / "index.html"
POLICY_FILE = HERE / "csp.txt"


def digest(text):
    # Browsers hash the element's text as UTF-8, after the parser has turned CR LF into LF.
    data = text.replace("\r\n", "\n").replace("\r", "\n").encode("utf-8")
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def policy(html):
    blocks = {"script": [], "style": []}
    for tag, attributes, body in re.findall(r"<(script|style)\b([^>]*)>(.*?)</\1\s*>", html,
                                            re.DOTALL | re.IGNORECASE):
        if attributes.strip():
            sys.exit(f"csp-hash: <{tag}{attributes}> has attributes; the page keeps them bare")
        blocks[tag.lower()].append(body)
    if len(blocks["script"]) != 1 or len(blocks["style"]) != 1:
        sys.exit("csp-hash: the page must have exactly one inline <script> and one <style>")
    markup = re.sub(r"<(script|style)\b.*?</\1\s*>", "", html, flags=re.DOTALL | re.IGNORECASE)
    if re.search(r"<[^>]*\s(on[a-z]+|style)\s*=", markup, re.IGNORECASE):
        sys.exit("csp-hash: an event handler or style attribute would need 'unsafe-inline'")
    return "; ".join([
        "default-src 'none'",
        "script-src " + digest(blocks["script"][0]),
        "style-src " + digest(blocks["style"][0]),
        "connect-src 'self'",
        "img-src data:",
        "frame-ancestors 'none'",
        "base-uri 'none'",
        "form-action 'none'",
        "require-trusted-types-for 'script'",
        "trusted-types 'none'",
    ])


def main():
    expected = policy(PAGE.read_text(encoding="utf-8"))
    if sys.argv[1:] == ["--write"]:
        POLICY_FILE.write_bytes(expected.encode("ascii"))
        return 0
    if sys.argv[1:]:
        print("usage: csp-hash.py [--write]", file=sys.stderr)
        return 2
    written = POLICY_FILE.read_bytes().decode("ascii") if POLICY_FILE.exists() else None
    if written != expected:
        print(f"csp-hash: {POLICY_FILE.name} is stale; run csp-hash.py --write. Expected:",
              file=sys.stderr)
        print(expected, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
