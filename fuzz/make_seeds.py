#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/: a few well-formed
inputs each, written out from the formats the node speaks, and a few near misses. Run it again
after a format changes; the fuzzer keeps its own finds elsewhere (scripts/fuzz.sh)."""
import base64, hashlib, hmac, json, os, struct

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "dddddddd-1111-2222-3333-444444444444"
GUEST = "eeeeeeee-1111-2222-3333-444444444444"
KEY = bytes(range(1, 33))  # any public key value
SECRET = b"s3cret"


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


# --- token ---
token = {"v": 4, "type": "node", "tracker_host": "tracker.example", "tracker_port": 443, "peer": None,
         "secret": None, "port": 9443, "socks_port": 1080, "my_id": HOST,
         "contacts": [{"id": HOST, "ip": "203.0.113.5", "port": 9443}], "exit_node": None,
         "exit_nodes": None}
write("token", "host", base64.b64encode(compact(token).encode()))
hidden = dict(token, secret="s3cret", contacts=[{"id": HOST, "ip": "", "port": 0, "addr_enc": "AAAA"}])
write("token", "hidden", base64.b64encode(compact(hidden).encode()))
write("token", "spaced", b" " + base64.b64encode(compact(token).encode())[:40] + b"\n\t" +
      base64.b64encode(compact(token).encode())[40:] + "\u00a0".encode())
write("token", "peer_spec", f"{HOST}@203.0.113.5:9443")
write("token", "short_code", " vyr-ab12c ")

# --- datagram: punch and transport ---
for t, name in ((0x10, "punch_req"), (0x11, "punch_ack"), (0x14, "punch_prepare")):
    write("datagram", name, bytes([t]) + HOST.encode() + KEY)
write("datagram", "syn_ack", struct.pack(">BII", 0x12, 7, 0))
write("datagram", "data", struct.pack(">BII", 0x02, 7, 1) + bytes(40))
write("datagram", "ack", struct.pack(">BII", 0x03, 7, 1))
write("datagram", "ack_floor", struct.pack(">BIIIII", 0x08, 7, 2, 5, 5, 6))
write("datagram", "full_note", struct.pack(">BIII", 0x08, 7, 0, 5))  # no numbers: the receiver is full

# --- hello: a leading byte (bit 0: this side has a secret), then the HELLO ---
hello = GUEST.encode() + b"\x00" + KEY
mac = hmac.new(SECRET, b"VYR-HI" + GUEST.encode(), hashlib.sha256).digest()
write("hello", "plain", b"\x00" + hello)
write("hello", "with_hmac", b"\x01" + hello + mac)
write("hello", "hmac_unexpected", b"\x00" + hello + mac)

# --- signal: a leading byte (bit 0: the host has a secret), then the two lines ---
def signal(ip, port, secret=SECRET):
    m = hmac.new(secret, f"VYR-SIG{GUEST}:{ip}:{port}".encode(), hashlib.sha256).hexdigest()
    return f"VYR-SIGNAL/1 {m}\n" + compact({"id": GUEST, "ip": ip, "port": port}) + "\n"
write("signal", "secret", "\x01" + signal("203.0.113.5", 40000))
write("signal", "open", "\x00" + signal("203.0.113.5", 40000))
write("signal", "ipv6", "\x01" + signal("::1", 1))

# --- stun: answers to transaction 00 01 .. 0b ---
TXID = bytes(range(12))
COOKIE = 0x2112A442
def stun(attrs):
    body = b""
    for t, v in attrs:
        body += struct.pack(">HH", t, len(v)) + v + bytes((-len(v)) % 4)
    return struct.pack(">HHI", 0x0101, len(body), COOKIE) + TXID + body
xor_addr = struct.pack(">BBH", 0, 1, 50123 ^ (COOKIE >> 16)) + struct.pack(">I", 0xCB00714D ^ COOKIE)
write("stun", "xor_mapped", stun([(0x0020, xor_addr)]))
write("stun", "software_first", stun([(0x8022, b"abc"), (0x0020, xor_addr)]))
write("stun", "ipv6_only", stun([(0x0020, struct.pack(">BBH", 0, 2, 1) + bytes(16))]))

# --- frame: four piece sizes, then the stream ---
def frame(t, a, b, payload=b""):
    return struct.pack(">HBIIH", 11 + len(payload), t, a, b, len(payload)) + payload
write("frame", "hello_then_data", bytes([0, 3, 200, 1]) + frame(0x0B, 0, 0, hello) + frame(0x02, 1, 0, b"x" * 100))
write("frame", "open_close", bytes([5, 5, 5, 5]) + frame(0x01, 1, 0, b"example.org:443") + frame(0x04, 1, 0))
write("frame", "short_record", bytes([1, 1, 1, 1]) + b"\x00\x05abcde" + frame(0x05, 0, 0) + b"\x00")

# --- socks5: greeting and request as one stream ---
write("socks5", "ipv4", bytes([5, 1, 0]) + bytes([5, 1, 0, 1, 93, 184, 216, 34, 1, 187]))
write("socks5", "name", bytes([5, 1, 0, 3, 11]) + b"example.org" + b"\x01\xbb")
write("socks5", "ipv6", bytes([5, 1, 0, 4]) + bytes(15) + b"\x01\x00\x50")
write("socks5", "bind", bytes([5, 2, 0, 1, 127, 0, 0, 1, 0, 80]))

# --- http_head ---
write("http_head", "connect", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n")
write("http_head", "get", "GET http://example.org/a?b=c HTTP/1.1\r\nHost: example.org\r\n"
      "Proxy-Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc")
write("http_head", "ipv6", "GET http://[::1]:8080/ HTTP/1.0\r\n\r\n")
write("http_head", "origin_form", "GET / HTTP/1.1\r\nHost: x\r\n\r\n")

# --- tracker_request: a leading byte (bit 0: the peer has closed), then the bytes ---
reg = compact({"nodeId": HOST, "host": "203.0.113.5", "port": 9443, "punch_port": 9443,
               "external_ip": "203.0.113.5", "secret": None, "role": "host", "nat": "unknown"})
write("tracker_request", "register", "\x00POST /register HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      f"Content-Length: {len(reg)}\r\n\r\n{reg}")
write("tracker_request", "nodes", "\x01GET /nodes?secret=s%33cret HTTP/1.1\r\nHost: t\r\n\r\n")
write("tracker_request", "pending", f"\x00GET /pending?node={HOST}&secret=x HTTP/1.1\r\n\r\n")
write("tracker_request", "cut_body", "\x01POST /punch HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"from\"")

# --- tracker_json ---
nodes = [{"host": "203.0.113.5", "port": 9443, "nodeId": HOST, "punch_port": 9443, "external_ip": "203.0.113.5",
          "role": "host", "nat": None},
         {"host": "5.6.7.8", "port": 1, "nodeId": GUEST, "punch_port": None, "external_ip": None, "role": None,
          "nat": "full-cone"}]
write("tracker_json", "nodes", compact(nodes))
write("tracker_json", "pending", compact([{"from": GUEST, "ip": "198.51.100.7", "punch_port": 40000}]))
write("tracker_json", "register", reg)
write("tracker_json", "punch", compact({"from": GUEST, "to": HOST}))

# --- config: the panel's settings file ---
cfg = {"host_mode": True, "secret": "", "port": "9443", "recent_tokens": ["abc", "VYR-AB12C"], "node_id": HOST,
       "local_test": False, "punch_to": "", "allow_lan": False, "last_host": ""}
write("config", "full", json.dumps(cfg, indent=2, ensure_ascii=False))
write("config", "required_only", "\ufeff" + compact({"host_mode": False, "secret": "x", "port": "1",
                                                      "recent_tokens": []}))
write("config", "punch_to", compact(dict(cfg, punch_to="203.0.113.5:9443", node_id="short")))
