"""Parses a generated message with Python's email package and prints, as
JSON, every defect found (message, parts and headers), the headers and the
body text, so that the C++ tests can check a DSN with an independent parser.

    dsn_check.py <message file>
"""
import email
import email.policy
import json
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = []
    for part in msg.walk():
        defects += [type(d).__name__ for d in part.defects]
        for name, value in part.items():
            defects += [f"{name}: {type(d).__name__}" for d in getattr(value, "defects", ())]
    lines = raw.split(b"\n")
    if any(not line.endswith(b"\r") for line in lines[:-1]) or lines[-1] != b"":
        defects.append("line ends are not all CR LF")
    body = msg.get_body(preferencelist=("plain",))
    print(json.dumps({
        "defects": defects,
        "headers": {k: str(v) for k, v in msg.items()},
        "body": body.get_content() if body is not None else "",
    }))


if __name__ == "__main__":
    main()
