#!/usr/bin/env python3
"""The pairing HMAC built the way mql5/VeltranoLink.mq5 builds it, checked against the worked example.

The Expert Advisor has no HMAC function: it pads the token into a 64-byte key block, hashes
(K xor 0x36) + message with plain SHA-256, then (K xor 0x5c) + the inner hash's 32 raw bytes. This
script does the same with hashlib.sha256 only (never the hmac module), reads the example's numbers out
of docs/terminal-link.md, and fails when any of them differs, so the document and the Expert Advisor's
construction cannot drift apart. Usage: mql5_hmac_check.py [path/to/terminal-link.md]
"""
import hashlib
import pathlib
import re
import sys


def padded_blocks(token: str):
    key = token.encode("ascii")
    assert len(key) <= 64, "a key of at most 64 bytes is padded, never hashed"
    block = key + bytes(64 - len(key))
    return bytes(b ^ 0x36 for b in block), bytes(b ^ 0x5C for b in block)


def expert_style_hmac(token: str, message: str):
    inner_pad, outer_pad = padded_blocks(token)
    inner = hashlib.sha256(inner_pad + message.encode("utf-8")).digest()
    proof = hashlib.sha256(outer_pad + inner).hexdigest()
    return inner.hex(), proof


def section(text: str, start: str, end: str) -> str:
    begin = text.index(start)
    return text[begin:text.index(end, begin)]


def main() -> int:
    root = pathlib.Path(__file__).resolve().parents[2]
    doc_path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "docs" / "terminal-link.md"
    example = section(doc_path.read_text(encoding="utf-8"), "### Worked example", "In MQL5:")

    def value(pattern: str, part: str) -> str:
        found = re.search(pattern, part)
        if not found:
            raise SystemExit(f"{doc_path}: the worked example has no match for {pattern!r}")
        return found.group(1)

    token = value(r"token `([0-9a-f]{32})`", example)
    expert_nonce = value(r"E = `([0-9a-f]{32})`", example)
    veltrano_nonce = value(r"V = `([0-9a-f]{32})`", example)
    veltrano_part, expert_part = example.split("The Expert Advisor's proof", 1)
    cases = [
        ("Veltrano's proof", veltrano_part, f"veltrano:{expert_nonce}:{veltrano_nonce}", 74),
        ("the Expert Advisor's proof", expert_part, f"expert:{veltrano_nonce}:{expert_nonce}", 72),
    ]
    failures = []
    for name, part, message, length in cases:
        if len(message.encode("utf-8")) != length:
            failures.append(f"{name}: the message is {len(message)} bytes, the document says {length}")
        if f"`{message}`" not in part:
            failures.append(f"{name}: the document does not show the message {message}")
        inner, proof = expert_style_hmac(token, message)
        for what, computed, documented in [
            ("inner", inner, value(r"inner = (?:SHA-256\([^`]*\) =\s*)?`([0-9a-f]{64})`", part)),
            ("proof", proof, value(r"proof =\s*(?:SHA-256\([^`]*\) =\s*)?`([0-9a-f]{64})`", part)),
        ]:
            if computed != documented:
                failures.append(f"{name}: {what} computed {computed}, documented {documented}")

    first_bytes = " ".join(f"{b:02x}" for b in padded_blocks(token)[0][:8])
    if f"`{first_bytes}`" not in example:
        failures.append(f"K xor 0x36 starts with {first_bytes}, not as documented")

    # The transcript's pairing lines carry the same two proofs.
    golden = (root / "tests" / "terminal_link" / "golden" / "session.txt").read_text(encoding="utf-8")
    for name, _, message, _ in cases:
        if expert_style_hmac(token, message)[1] not in golden:
            failures.append(f"{name}: not found in tests/terminal_link/golden/session.txt")

    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print("the Expert Advisor's HMAC construction gives the document's inner hashes and proofs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
