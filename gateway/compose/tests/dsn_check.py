"""Parses a generated message with Python's email package and prints, as
JSON, every defect found (message, parts and headers), the headers, the body
text and, for a delivery status notification, the fields of its delivery
report, so that the C++ tests can check a DSN with an independent parser.

    dsn_check.py <message file> [--dsn]

With --dsn the message must also be a delivery status report as RFC 3464
has it; every departure is listed among the defects.
"""
import email
import email.policy
import json
import re
import sys

STATUS = re.compile(r"^[245]\.\d{1,3}\.\d{1,3}$")
ACTIONS = {"failed", "delayed", "delivered", "relayed", "expanded"}


def has_8bit(part):
    payload = part.get_payload(decode=True)
    return payload is not None and any(b > 127 for b in payload)


def report_defects(msg, defects):
    """Checks the report's structure and fields; returns its fields."""
    report = {"per_message": {}, "recipients": []}
    if msg.get_content_type() != "multipart/report":
        defects.append("not multipart/report")
        return report
    if msg.get_param("report-type") != "delivery-status":
        defects.append("report-type is not delivery-status")
    for name in ("Message-ID", "Date", "From"):
        if msg[name] is None:
            defects.append(f"no {name}")
    if str(msg.get("Auto-Submitted", "")) != "auto-replied":
        defects.append("Auto-Submitted is not auto-replied")
    parts = msg.get_payload()
    if len(parts) < 2 or parts[0].get_content_maintype() != "text":
        defects.append("the first part is not human-readable text")
    status_parts = [p for p in parts if p.get_content_type() == "message/delivery-status"]
    if len(status_parts) != 1 or len(parts) < 2 or parts[1] is not status_parts[0]:
        defects.append("no message/delivery-status as the second part")
        return report
    blocks = status_parts[0].get_payload()
    if not blocks:
        defects.append("empty delivery report")
        return report
    report["per_message"] = {k: str(v) for k, v in blocks[0].items()}
    for name in ("Reporting-MTA", "Arrival-Date"):
        if blocks[0][name] is None:
            defects.append(f"no {name}")
    if len(blocks) < 2:
        defects.append("no recipient in the delivery report")
    for block in blocks[1:]:
        fields = {k: str(v) for k, v in block.items()}
        report["recipients"].append(fields)
        for name in ("Final-Recipient", "Action", "Status"):
            if name not in fields:
                defects.append(f"recipient without {name}")
        if fields.get("Action") not in ACTIONS:
            defects.append(f"bad Action {fields.get('Action')!r}")
        if not STATUS.match(fields.get("Status", "")):
            defects.append(f"bad Status {fields.get('Status')!r}")
        if not fields.get("Final-Recipient", "").startswith("rfc822;"):
            defects.append("Final-Recipient without address type")
    if len(parts) > 2:
        returned = parts[2].get_content_type()
        if returned not in ("text/rfc822-headers", "message/rfc822"):
            defects.append(f"returned content as {returned}")
    for part in msg.walk():
        if part.is_multipart() and str(part.get("Content-Transfer-Encoding", "7bit")).lower() == "7bit" and any(
                b > 127 for b in part.as_bytes()):
            defects.append(f"8-bit bytes under a 7bit {part.get_content_type()}")
        if (part.get_content_maintype() == "text" and part.get_content_charset("us-ascii") == "us-ascii"
                and has_8bit(part)):
            defects.append(f"8-bit bytes in a us-ascii {part.get_content_type()} part")
    return report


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
    report = report_defects(msg, defects) if "--dsn" in sys.argv[2:] else None
    body = msg.get_body(preferencelist=("plain",))
    print(json.dumps({
        "defects": defects,
        "headers": {k: str(v) for k, v in msg.items()},
        "body": body.get_content() if body is not None else "",
        "report": report,
    }))


if __name__ == "__main__":
    main()
