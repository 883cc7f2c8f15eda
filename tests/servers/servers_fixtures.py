"""Helpers shared by the gateway tests (imported by name; no conftest here)."""
import http.client
import os
import socket
import time

import pytest

TIMEOUT = 20


def request(port, method, target, headers=None, body=None, host="127.0.0.1"):
    """One request on a fresh connection: (status, reason, headers as a list, body)."""
    c = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
    try:
        c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        hdrs = dict(headers or {})
        if "Host" not in hdrs:
            hdrs["Host"] = f"127.0.0.1:{port}"
        for k, v in hdrs.items():
            c.putheader(k, v)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        data = r.read()
        return r.status, r.reason, r.getheaders(), data
    finally:
        c.close()


def raw_exchange(port, data, read_timeout=5.0):
    """Sends raw bytes and reads until the server closes (or the time-out passes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    try:
        s.sendall(data)
        s.settimeout(read_timeout)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out
    finally:
        s.close()


def write_parquet(path, table=None):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    if table is None:
        table = pa.table({"id": list(range(50)), "name": [f"n{i}" for i in range(50)],
                          "price": [i * 1.5 for i in range(50)]})
    pq.write_table(table, path)
    return table


def tier_one(path, table=None):
    """Writes PATH as Parquet and tiers it to PATH.qh7 with its sidecar; returns the table."""
    pb = pytest.importorskip("parquet_bridge")
    table = write_parquet(path, table)
    pb.to_qh7(str(path), str(path) + ".qh7")
    os.remove(path)
    return table


def wait_port_free(port, deadline=10.0):
    end = time.time() + deadline
    while time.time() < end:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return True
            except OSError:
                time.sleep(0.1)
    return False
